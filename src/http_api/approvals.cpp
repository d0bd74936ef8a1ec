#include "http_api/approvals.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "commands/subagents.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "http_api/tools.hpp"
#include "registry/subagent_table.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"
#include "worker/host.hpp"

namespace http_api {

using Json = nlohmann::json;
using net::ServerResponse;

namespace {

ServerResponse approval_error(std::string_view text, int status) {
  return ServerResponse::json(util::json::Obj{{"error", text}}, status);
}

// A member of the body when it is a string; anything else counts as absent.
std::optional<std::string> string_member(const std::optional<Json>& body, const char* name) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find(name);
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ServerResponse list_approvals(const std::shared_ptr<state::Ctx>& ctx) {
  if (!worker::active(*ctx)) return ServerResponse::json(engine::list_approvals(*ctx));
  return ServerResponse::later([ctx](net::Reply reply) {
    engine::list_approvals_then(ctx, [reply](Json list) { reply(ServerResponse::json(list)); });
  });
}

ServerResponse answer_approval(state::Ctx& ctx, const net::ServerRequest& req) {
  std::optional<bool> allow;
  if (req.json && req.json->is_object())
    if (auto it = req.json->find("allow"); it != req.json->end() && it->is_boolean()) allow = it->get<bool>();
  if (!allow) return approval_error("Missing boolean field `allow`", 400);
  auto answered = engine::approve(ctx, req.param("id"), *allow, caller_actor(req));
  if (!answered) return approval_error(answered.error(), 404);
  return ServerResponse::json(*answered);
}

ServerResponse list_subagents(state::Ctx& ctx) {
  const uint32_t max = ctx.config.lock()->subagent_max;
  return ServerResponse::json(util::json::Obj{{"max_concurrent", max}, {"running", ctx.subagents.depth.load()}});
}

ServerResponse spawn_subagent(state::Ctx& ctx, const net::ServerRequest& req) {
  const std::string actor = caller_actor(req);
  const std::string task = string_member(req.json, "task").value_or("");
  if (util::trim(task).empty()) return approval_error("task is required", 400);
  const std::optional<std::string> title = string_member(req.json, "title");
  std::optional<std::string> parent = string_member(req.json, "session_id");
  if (parent) {
    std::string trimmed(util::trim(*parent));
    parent = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
  }
  // Written before the limit is checked, so that refused spawns are on record too.
  audit::record(ctx, actor, "subagent.spawn", parent.value_or("global"),
                Json{{"task_chars", util::char_count(task)}, {"title", title ? Json(*title) : Json(nullptr)}}, true);
  auto result = commands::subagent_spawn(ctx, task, title, parent, req.stop);
  if (!result) return approval_error(result.error(), 400);
  return ServerResponse::json(util::json::Obj{{"result", std::move(*result)}});
}

}  // namespace http_api
