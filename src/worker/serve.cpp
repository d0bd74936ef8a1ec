#include "worker/serve.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/auto_drive.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "goal/store.hpp"
#include "memory/store.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "goal/records.hpp"
#include "memory/records.hpp"
#include "net/http_server.hpp"
#include "registry/tool_store.hpp"
#include "security/hash.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "shellbg/jobs.hpp"
#include "plugins/plugin.hpp"
#include "plugins/table.hpp"
#include "goal/goal.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "util/record.hpp"
#include "util/json.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"
#include "worker/events.hpp"
#include "worker/state.hpp"

namespace worker {

using Json = nlohmann::json;
using CtxPtr = std::shared_ptr<state::Ctx>;

namespace serve_parts {

// ---- Reading request fields: a field of another JSON type counts as absent ----

std::string text_field(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool allow_field(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("allow");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Moved out of the body, not copied: a message's pictures are tens of MB.
std::vector<std::string> take_images(Json& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  auto it = body.find("images");
  if (it == body.end() || !it->is_array()) return out;
  for (auto& v : *it)
    if (v.is_string()) out.push_back(std::move(v.get_ref<std::string&>()));
  return out;
}

// The parsed body (null when there is none), which a chat route takes its pictures out of.
Json& body_of(net::ServerRequest& req) {
  if (!req.json) req.json.emplace();
  return *req.json;
}

// ---- Routes without chat ----

net::ServerResponse ping_route(state::Ctx& ctx) {
  auto& w = ctx.worker;
  return net::ServerResponse::json(util::json::Obj{{"idle_ms", w.idle_ms(std::chrono::steady_clock::now())},
                                        {"ok", true},
                                        {"turn_in_flight", w.turn_in_flight()},
                                        {"turns_running", w.turns_in_flight()}});
}

}  // namespace serve_parts

// The main process synchronises the plug-ins; the worker reads their list (for their
// instructions in the system prompt) at start and on every reload after a synchronisation.
void load_plugin_list(state::Ctx& ctx) { ctx.plugins.list.set(plugins::scan(plugins::plugins_dir(ctx.data_dir)).plugins); }

namespace serve_parts {

// Reads anew the stores that the host saves and asks the worker to follow, one store and one
// lock at a time. A settings file that does not read keeps the settings this worker has: it is
// the host's file, and defaults in its place would drop every setting (tool approval among
// them) where turns run. Nothing is written or moved aside; each such file is on record and in
// the answer, whose "kept" the host shows on its standard error.
Json reload_stores(state::Ctx& ctx) {
  const auto& dir = ctx.data_dir;
  Json kept = Json::array();
  auto keep = [&](std::string_view file, const std::string& reason) {
    audit::record(ctx, "host", "worker.reload_kept", file, Json{{"reason", reason}}, false);
    kept.push_back(Json{{"file", file}, {"reason", reason}});
  };
  if (auto cfg = config::Config::reread(dir)) {
    ctx.config.set(std::move(*cfg));
  } else {
    keep("config.json", cfg.error());
  }
  // No "ai_config.json" yet: no provider has been saved.
  if (auto ai = ai::reread_settings(dir)) {
    ctx.ai_config.set(std::move(*ai).value_or(ai::AiConfig{}));
  } else {
    keep("ai_config.json", ai.error());
  }
  // The pauses of built-in tools are kept with the tools: defaults would let a paused tool run.
  if (auto tools = ctx.tools.reread(); !tools) keep("tools.json", tools.error());
  // Before the skills: a turn that starts during the reload and sees a plug-in's new skills
  // sees its instructions too.
  load_plugin_list(ctx);
  // Merged, not replaced: a memory or skill added here and not yet written stays, and what the
  // other process removed is not brought back by the next write.
  ctx.memory_store.refresh();
  goal::refresh_from_disk(ctx.goal_store);
  return kept;
}

net::ServerResponse approve(state::Ctx& ctx, const Json& body) {
  const std::string id = text_field(body, "id");
  const bool allow = allow_field(body);
  if (auto r = agent::answer_approval(ctx, id, allow, "host"); !r)
    return net::ServerResponse::json(util::json::Obj{{"error", std::string(agent::kNoSuchApproval)}}, 404);
  return net::ServerResponse::json(util::json::Obj{{"allow", allow}, {"id", id}});
}

net::ServerResponse interrupt(state::Ctx& ctx, const Json& body) {
  std::string id;
  if (body.is_object() && body.contains("session_id")) {
    id = text_field(body, "session_id");
  } else {
    id = ctx.sessions.lock()->active;
  }
  const bool stopped = agent::request_stop(ctx.turns, id);
  return net::ServerResponse::json(util::json::Obj{{"id", id}, {"interrupted", stopped}});
}

net::ServerResponse shell_detail(state::Ctx& ctx, const Json& body) {
  const std::string id = text_field(body, "id");
  if (auto d = shellbg::detail(ctx, id)) return net::ServerResponse::json(*d);
  return net::ServerResponse::json(util::json::Obj{{"error", "not_found"}, {"job_id", id}});
}

net::ServerResponse shell_cancel(state::Ctx& ctx, const Json& body) {
  const std::string id = text_field(body, "id");
  const bool cancelled = shellbg::cancel(ctx, id);
  audit::record(ctx, "local-user", "shell.cancel_request", id, Json{{"via", "worker"}}, cancelled);
  return net::ServerResponse::json(util::json::Obj{{"cancelled", cancelled}, {"job_id", id}});
}

// ---- Chat routes ----

enum class ChatKind { Auto, Single, Stream };

// Counts one running chat turn for the ping, on every exit.
class TurnStampScope {
 public:
  explicit TurnStampScope(State& w) : w_(w) { w_.turn_started(std::chrono::steady_clock::now()); }
  ~TurnStampScope() { w_.turn_ended(); }
  TurnStampScope(const TurnStampScope&) = delete;
  TurnStampScope& operator=(const TurnStampScope&) = delete;

 private:
  State& w_;
};

net::ServerResponse chat(const CtxPtr& ctx, Json& body, ChatKind kind) {
  const std::string session_id = text_field(body, "session_id");
  const std::string message = text_field(body, "message");
  const std::vector<std::string> images = take_images(body);
  std::string event_name(agent::kDefaultStreamEvent);
  if (body.is_object()) {
    if (auto it = body.find("event_name"); it != body.end() && it->is_string()) event_name = it->get<std::string>();
  }

  TurnStampScope stamp(ctx->worker);
  ensure_session(*ctx, session_id);
  Result<std::vector<ai::ChatMessage>> r;
  switch (kind) {
    case ChatKind::Auto: {
      // A turn the host's system starts (a finished job's report) is no message of the user.
      agent::AutoDriveOptions options;
      if (auto it = body.find("from_user"); it != body.end() && it->is_boolean()) options.from_user = it->get<bool>();
      r = agent::chat_turn_auto(ctx, session_id, message, images, options);
      break;
    }
    case ChatKind::Single: r = agent::chat_turn(ctx, session_id, message, images); break;
    case ChatKind::Stream: r = agent::chat_turn_stream_auto(ctx, session_id, message, images, event_name); break;
  }
  if (!r) return net::ServerResponse::json(util::json::Obj{{"error", r.error()}}, 500);
  return net::ServerResponse::json(util::json::Obj{{"messages", util::json::to_value(*r)}});
}

// ---- Token check ----

// On the head: a request without the token is refused before its body is read.
net::Gate auth(std::string token) {
  return [token = std::move(token)](net::ServerRequest& req) -> std::optional<net::ServerResponse> {
    // A value with bytes other than visible ASCII or a tab counts as no header.
    auto given = req.headers.text(kTokenHeader);
    if (!given || !security::constant_time_equal(*given, token)) return net::ServerResponse::text("forbidden", 401);
    return std::nullopt;
  };
}

}  // namespace serve_parts

using namespace serve_parts;

void ensure_session(state::Ctx& ctx, const std::string& session_id) {
  if (session_id.empty()) return;
  if (ctx.sessions.lock()->get_mut(session_id)) return;
  // A session the host made after this worker last read the file. The merge never drops a
  // session that exists only in memory (one another request has just created here).
  session::merge_from_disk(ctx, true);
  auto store = ctx.sessions.lock();
  if (!store->get_mut(session_id)) (void)store->get_or_create_mut(session_id);
}

net::Router make_router(const CtxPtr& ctx, std::string token) {
  net::Router r;
  // A chat request carries the user's message with its attachments as the window took them:
  // bodies beyond the common 2 MiB, from the holder of the token only.
  const auto chat_json = net::RouteOptions::json_body().taking_body().trusting(
      [token](const net::ServerRequest& head) {
        auto given = head.headers.text(kTokenHeader);
        return given && security::constant_time_equal(*given, token);
      },
      kTrustedBodyLimit);
  r.gate(auth(std::move(token)));
  const auto json = net::RouteOptions::json_body();
  std::weak_ptr<state::Ctx> weak = ctx;
  // Handlers hold the context weakly: the server must not keep its own context alive.
  auto with = [weak](auto fn) {
    return [weak, fn](net::ServerRequest& req) -> net::ServerResponse {
      auto c = weak.lock();
      if (!c) return net::ServerResponse::empty(503);
      return fn(c, req);
    };
  };
  r.post("/w/ping", with([](const CtxPtr& c, net::ServerRequest&) { return ping_route(*c); }));
  r.post("/w/chat_stream",
         with([](const CtxPtr& c, net::ServerRequest& q) { return chat(c, body_of(q), ChatKind::Stream); }),
         chat_json);
  r.post("/w/chat", with([](const CtxPtr& c, net::ServerRequest& q) { return chat(c, body_of(q), ChatKind::Auto); }),
         chat_json);
  r.post("/w/chat_single",
         with([](const CtxPtr& c, net::ServerRequest& q) { return chat(c, body_of(q), ChatKind::Single); }),
         chat_json);
  r.post("/w/interrupt", with([](const CtxPtr& c, net::ServerRequest& q) { return interrupt(*c, body_of(q)); }),
         json);
  r.post("/w/approve", with([](const CtxPtr& c, net::ServerRequest& q) { return approve(*c, body_of(q)); }), json);
  r.post("/w/approvals", with([](const CtxPtr& c, net::ServerRequest&) {
           return net::ServerResponse::json(util::json::Obj{{"approvals", agent::list_approvals(*c)}});
         }));
  r.post("/w/reload", with([](const CtxPtr& c, net::ServerRequest&) {
           Json kept = reload_stores(*c);
           if (kept.empty()) return net::ServerResponse::json(util::json::Obj{{"ok", true}});
           return net::ServerResponse::json(util::json::Obj{{"kept", std::move(kept)}, {"ok", true}});
         }));
  r.post("/w/shells",
         with([](const CtxPtr& c, net::ServerRequest&) { return net::ServerResponse::json(shellbg::list(*c)); }));
  r.post("/w/shell_cancel", with([](const CtxPtr& c, net::ServerRequest& q) { return shell_cancel(*c, body_of(q)); }),
         json);
  r.post("/w/shell_detail", with([](const CtxPtr& c, net::ServerRequest& q) { return shell_detail(*c, body_of(q)); }),
         json);
  return r;
}

namespace {

// Waits up to `limit` for the end of the pipe `fd` (non-blocking; bytes that come are read and
// dropped): true once it has ended, false when the time ran out or `stop` was requested.
bool wait_pipe_end(int fd, std::chrono::milliseconds limit, std::stop_token stop) {
  // In slices, so that a stop is seen soon.
  constexpr auto kSlice = std::chrono::milliseconds(200);
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if ((n < 0 && errno != EINTR) || (n > 0 && (p.revents & POLLNVAL))) {
      // Nothing to watch: wait out the time instead of spinning.
      (void)util::sleep_for(stop, left);
      return false;
    }
    if (n <= 0) continue;
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool host_alive(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint32_t pid = 0;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return true;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return true;
  // The state letter follows the command name in parentheses, which may itself hold ") ".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char st = line[close + 2];
  return st != 'Z' && st != 'X' && st != 'x';
}

std::string ready_line(uint16_t port) { return fmt::format("{}{}\n", kReadyPrefix, port); }

std::string refusal_line(std::string_view file, std::string_view reason) {
  // Lossy: a reason in the system's words may hold any bytes; the line must stay JSON.
  return fmt::format("{}{}\n", kRefusalPrefix,
                     util::json::dump(Json{{"file", util::lossy_utf8(file)}, {"reason", util::lossy_utf8(reason)}}));
}

std::string serve(const CtxPtr& ctx, ServeConfig config, std::stop_token stop) {
  if (config.token.empty()) return std::string(kMissingToken);

  util::Task watchdog;
  if (config.host_pid || config.host_pipe >= 0) {
    watchdog = util::spawn("worker-watchdog", [pid = config.host_pid, pipe = config.host_pipe,
                                               every = config.watchdog_interval,
                                               gone = config.host_gone](std::stop_token st) {
      for (;;) {
        // The pipe tells at once; the process table is looked at once an interval.
        bool ended = false;
        if (pipe >= 0) {
          ended = wait_pipe_end(pipe, every, st);
        } else {
          (void)util::sleep_for(st, every);
        }
        if (st.stop_requested()) return;
        if (ended || (pid && !host_alive(*pid))) {
          if (gone) gone();
          return;
        }
      }
    });
  }

  net::ServerOptions options;
  options.name = "worker";
  options.max_per_peer = 0;  // every request comes from the host on the loopback
  net::Server server(make_router(ctx, config.token), options);
  auto port = server.start("127.0.0.1", 0);
  if (!port) {
    watchdog.request_stop();
    return port.error();
  }

  // Events of this process go to the host from here on, in the order they are emitted.
  auto queue = std::make_shared<EventQueue>();
  ctx->worker.queue.set(queue);
  auto installed = *ctx->worker.queue.get();
  // As text: each payload is written out once, here, and travels as it is from then on.
  events::Subscription to_host = ctx->events.subscribe_all_text([installed](const std::string& name, std::string_view payload) {
    (void)installed->send(name, payload);
  });
  util::Task forwarder = util::spawn("worker-forward", [installed, url = config.event_url, token = config.token](
                                                          std::stop_token st) { forward_events(*installed, url, token, st); });

  if (config.ready) config.ready(*port);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });

  to_host.unsubscribe();
  installed->close();
  forwarder.request_stop();
  forwarder.wait_for(std::chrono::seconds(6));
  watchdog.request_stop();
  server.stop();
  return "stopped";
}

}  // namespace worker
