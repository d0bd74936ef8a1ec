#include "http_api/status.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/history.hpp"
#include "app/version.hpp"
#include "audit/log.hpp"
#include "commands/context.hpp"
#include "commands/models.hpp"
#include "commands/remote.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "update/version.hpp"
#include "util/record.hpp"
#include "util/time.hpp"

namespace http_api {

using Json = nlohmann::json;
using net::ServerResponse;

namespace {

const std::string& current_version() {
  static const std::string v(app::kVersion);
  return v;
}

}  // namespace

ServerResponse health() {
  return ServerResponse::json(util::json::Obj{{"ok", true}, {"service", app::kName}, {"time", util::now_ts()}});
}

ServerResponse update_check(const UpdateService& service) {
  auto latest = service.fetch_latest ? service.fetch_latest() : update::fetch_latest();
  if (!latest) return ServerResponse::text(latest.error(), 502);
  return ServerResponse::json(util::json::Obj{{"current", current_version()},
                                   {"has_update", update::version_gt(latest->version, current_version())},
                                   {"latest", latest->version},
                                   {"notes", latest->notes},
                                   {"url", latest->url}});
}

ServerResponse update_status(state::Ctx& ctx) {
  auto staged = update::read_state(ctx);
  if (!staged) return ServerResponse::json(util::json::Obj{{"current", current_version()}, {"downloaded", false}});
  const bool downloaded = staged->is_object() && staged->contains("state") && (*staged)["state"] == "downloaded";
  return ServerResponse::json(util::json::Obj{{"current", current_version()}, {"downloaded", downloaded}, {"update", *staged}});
}

ServerResponse update_download_route(state::Ctx& ctx, const UpdateService& service) {
  auto done = service.download ? service.download(ctx) : update::download_update(ctx);
  if (!done) return ServerResponse::text(done.error(), 502);
  return ServerResponse::json(*done);
}

ServerResponse qr_route(state::Ctx& ctx) {
  auto payload = commands::qr_payload(ctx);
  if (!payload) return ServerResponse::text(payload.error(), 500);
  return ServerResponse::json(*payload);
}

ServerResponse context_metrics_route(state::Ctx& ctx) {
  std::string active = ctx.sessions.lock()->active;
  // An empty id would mean "the active session" to the context builder, which falls back to the
  // first one; the route measures exactly the session the store names.
  if (active.empty()) return ServerResponse::text(std::string(agent::kNoSession), 400);
  auto built = agent::build_context(ctx, active);
  if (!built) return ServerResponse::text(built.error(), 400);
  const uint64_t est = commands::estimate_context_tokens(ctx, built->messages);
  auto max = commands::active_max_context(ctx);
  return ServerResponse::json(
      Json{{"est_tokens", est}, {"max_context", max ? Json(*max) : Json(nullptr)}, {"session_id", std::move(active)}});
}

ServerResponse list_audit(state::Ctx& ctx) {
  const auto copy = ctx.audit.lock()->entries;
  Json entries = Json::array();
  for (const auto& e : copy) entries.push_back(util::json::to_value(e));
  return ServerResponse::json(util::json::Obj{{"entries", std::move(entries)}});
}

}  // namespace http_api
