#include "engine/engine.hpp"

#include <fmt/format.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/auto_drive.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
#include "audit/audit.hpp"
#include "registry/backends.hpp"
#include "session/session.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "util/task.hpp"
#include "worker/host.hpp"
#include "worker/proxy.hpp"

namespace engine {

using Json = nlohmann::json;
using CtxPtr = std::shared_ptr<state::Ctx>;

namespace {

// One member of the chat family: how it asks the worker and how it runs here.
struct ChatRoad {
  std::string_view audit_target;
  std::function<std::expected<Json, worker::PostError>(std::stop_token)> post;
  std::function<Result<Messages>(const agent::AutoDriveOptions&)> local;
  std::string_view session_id;
};

// A worker turn that its caller gave up on is asked to stop, so that it does not act on for
// nobody. Short and fire-and-forget: the caller is already gone.
void stop_worker_turn(const CtxPtr& ctx, std::string_view session_id) {
  if (session_id.empty()) return;
  try {
    util::spawn("engine-stop", [ctx, id = std::string(session_id)] {
      worker::HostOptions o;
      o.call_timeout = std::chrono::seconds(10);
      (void)worker::post_worker(*ctx, "/w/interrupt", Json{{"session_id", id}}, o);
    });
  } catch (const std::system_error&) {
    // No thread: the worker's turn runs to its end.
  }
}

Result<Messages> run_chat(const CtxPtr& ctx, const ChatRoad& road, const ChatOptions& options) {
  agent::AutoDriveOptions local;
  local.from_user = options.from_user;
  local.turn.cancel = options.stop;
  if (!worker::active(*ctx)) return road.local(local);

  auto reply = road.post(options.stop);
  if (options.stop.stop_requested()) {
    // Given up: nothing falls back and nothing is recorded.
    stop_worker_turn(ctx, road.session_id);
    return fail(reply ? std::string("request cancelled") : reply.error().text);
  }
  if (reply) return parse_messages(*reply);
  // Only a turn that provably never reached the worker runs here; the client says so, whatever
  // the words of its error.
  if (!reply.error().never_reached) return fail(std::move(reply.error().text));
  audit::record(*ctx, "host", "worker.proxy_fallback", road.audit_target, Json{{"error", reply.error().text}}, false);
  return road.local(local);
}

}  // namespace

Result<Messages> parse_messages(const Json& reply) {
  static const Json kNull;
  const Json* messages = &kNull;
  if (reply.is_object()) {
    if (auto it = reply.find("messages"); it != reply.end()) messages = &*it;
  }
  auto r = util::json::Codec<Messages>::read(util::json::Node(*messages, nullptr));
  if (!r) return fail("worker response malformed: {}", util::json::error_text(r.error()));
  return std::move(*r);
}

Result<Messages> chat_stream_auto(const CtxPtr& ctx, std::string_view session_id, std::string_view message,
                                  const std::vector<std::string>& images, std::string_view event_name,
                                  const ChatOptions& options) {
  ChatRoad road{
      "chat_stream",
      [&](std::stop_token stop) {
        return worker::proxy_chat_stream(*ctx, session_id, message, images, event_name, std::move(stop));
      },
      [&](const agent::AutoDriveOptions& o) {
        return agent::chat_turn_stream_auto(ctx, session_id, message, images, event_name, o);
      },
      session_id};
  return run_chat(ctx, road, options);
}

Result<Messages> chat_auto(const CtxPtr& ctx, std::string_view session_id, std::string_view message,
                           const std::vector<std::string>& images, const ChatOptions& options) {
  ChatRoad road{"chat",
                [&](std::stop_token stop) {
                  return worker::proxy_chat(*ctx, worker::ChatRoute::Auto, session_id, message, images,
                                            std::move(stop), options.from_user);
                },
                [&](const agent::AutoDriveOptions& o) { return agent::chat_turn_auto(ctx, session_id, message, images, o); },
                session_id};
  return run_chat(ctx, road, options);
}

Result<Messages> chat(const CtxPtr& ctx, std::string_view session_id, std::string_view message,
                      const std::vector<std::string>& images, const ChatOptions& options) {
  ChatRoad road{"chat_single",
                [&](std::stop_token stop) {
                  return worker::proxy_chat(*ctx, worker::ChatRoute::Single, session_id, message, images,
                                            std::move(stop));
                },
                [&](const agent::AutoDriveOptions& o) -> Result<Messages> {
                  // A given-up call leaves the session untouched when the turn had not begun.
                  auto outcome = agent::run_turn(ctx, session_id, message, images, nullptr, o.turn);
                  if (!outcome) return fail(std::move(outcome.error()));
                  return std::move(outcome->messages);
                },
                session_id};
  return run_chat(ctx, road, options);
}

Json interrupt(state::Ctx& ctx, std::string session_id) {
  if (session_id.empty()) session_id = ctx.sessions.lock()->active;
  bool remote = false;
  if (worker::active(ctx)) {
    // A failed post is no news: the turn may still run here.
    if (auto r = worker::post_worker(ctx, "/w/interrupt", Json{{"session_id", session_id}}); r && r->is_object()) {
      auto it = r->find("interrupted");
      remote = it != r->end() && it->is_boolean() && it->get<bool>();
    }
  }
  // Asked whatever the worker said: a turn that fell back runs in this process.
  const bool local = agent::request_stop(ctx.turns, session_id);
  const bool interrupted = remote || local;
  audit::record(ctx, "local-app", "chat.interrupt", session_id, Json{{"was_running", interrupted}}, true);
  return Json{{"id", session_id}, {"interrupted", interrupted}};
}

Result<Json> approve(state::Ctx& ctx, std::string_view id, bool allow, std::string_view by) {
  if (worker::active(ctx)) {
    auto r = worker::post_worker(ctx, "/w/approve", Json{{"allow", allow}, {"id", id}});
    if (r) return std::move(*r);
    audit::record(ctx, "host", "worker.proxy_fallback", "approve", Json{{"error", r.error()}, {"id", id}}, false);
  }
  if (auto r = agent::answer_approval(ctx, id, allow, by); !r) return fail(std::move(r.error()));
  return Json{{"allow", allow}, {"id", id}};
}

namespace {

// The worker's entries (a failed post, or an answer without them, counts as none), then this
// process's whose id is not listed yet.
Json merged_approvals(state::Ctx& ctx, const Result<Json>* from_worker) {
  Json list = Json::array();
  if (from_worker && *from_worker && (*from_worker)->is_object()) {
    const Json& r = **from_worker;
    if (auto it = r.find("approvals"); it != r.end() && it->is_array())
      for (const auto& e : *it) list.push_back(e);
  }
  const size_t from_worker_count = list.size();
  for (auto& e : agent::list_approvals(ctx)) {
    bool listed = false;
    for (size_t i = 0; i < from_worker_count && !listed; ++i) {
      const auto& w = list[i];
      if (!w.is_object()) continue;
      auto wid = w.find("id");
      listed = wid != w.end() && wid->is_string() && e.is_object() && e.value("id", std::string()) == wid->get<std::string>();
    }
    if (!listed) list.push_back(std::move(e));
  }
  return Json{{"approvals", std::move(list)}};
}

}  // namespace

Json list_approvals(state::Ctx& ctx) {
  if (!worker::active(ctx)) return merged_approvals(ctx, nullptr);
  const auto answer = worker::post_worker(ctx, "/w/approvals", Json::object());
  return merged_approvals(ctx, &answer);
}

void list_approvals_then(const CtxPtr& ctx, std::function<void(Json)> done) {
  if (!worker::active(*ctx)) return done(merged_approvals(*ctx, nullptr));
  worker::post_shared(ctx, "/w/approvals", [ctx, done = std::move(done)](const Result<Json>& answer) {
    done(merged_approvals(*ctx, &answer));
  });
}

void install_seams(state::Ctx& ctx) {
  ctx.backends.set_sub_turn([](state::Ctx& c, const std::string& session_id, const std::string& message,
                               std::stop_token stop) -> Result<Messages> {
    return chat(c.shared_from_this(), session_id, message, {}, ChatOptions{std::move(stop), true});
  });
  shellbg::set_follow_up(ctx, [](state::Ctx& c, const std::string& session_id, const std::string& message,
                                 std::stop_token stop) -> Result<void> {
    auto r = chat_auto(c.shared_from_this(), session_id, message, {}, ChatOptions{std::move(stop), false});
    if (!r) return fail("{}", r.error());
    return {};
  });
}

}  // namespace engine
