#include "registry/dispatch.hpp"

#include <future>
#include <memory>
#include <utility>
#include <variant>

#include "ai/records.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "mcp/client.hpp"
#include "mcp/server_store.hpp"
#include "net/http_client.hpp"
#include "registry/registry.hpp"
#include "registry/text.hpp"
#include "registry/tool_store.hpp"
#include "script/script.hpp"
#include "state/ctx.hpp"
#include "state/toolstat.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace registry {

namespace {

using Clock = std::chrono::steady_clock;

// How a kind's step ended. Immediate failures skip statistics and audit.
struct Step {
  Result<Json> outcome;
  bool record = true;
};
Step at_once(std::string error) { return {fail(std::move(error)), false}; }

// A blocking job's end as the dispatcher sees it.
struct TimedOut {};
struct TaskFailed {
  std::string error;
};
struct Cancelled {};
using PoolEnd = std::variant<Result<Json>, TimedOut, TaskFailed, Cancelled>;

using BlockingJob = std::function<Result<Json>(std::stop_token)>;

// Runs `job` on `pool` and waits for it. The wait counts from the job's start, not from its
// queueing, so a busy pool cannot make a run time out before it began. A job given up while
// queued never runs; one given up while running (its wait ran out, or the caller stopped) is
// asked to stop through its token, which ends its process, so it frees its thread soon.
PoolEnd run_blocking(util::Pool& pool, BlockingJob job, std::chrono::seconds wait, std::stop_token stop) {
  using Done = std::variant<Result<Json>, TaskFailed>;
  std::optional<util::PoolJob<Done>> started;
  try {
    started = pool.start([job = std::move(job)](std::stop_token st) -> Done {
      try {
        return job(st);
      } catch (const std::exception& e) {
        return TaskFailed{e.what()};
      } catch (...) {
        return TaskFailed{"unknown exception"};
      }
    });
  } catch (const std::exception& e) {
    return TaskFailed{e.what()};
  }
  util::PoolJob<Done>& j = *started;
  if (!j.wait_started(stop)) {
    j.give_up();
    if (stop.stop_requested()) return Cancelled{};
    return TaskFailed{"the task ended without a result"};  // the pool dropped it unrun
  }
  if (!j.wait_ended(util::Deadline::at(*j.started_at() + wait), stop)) {
    j.give_up();
    if (stop.stop_requested()) return Cancelled{};
    return TimedOut{};
  }
  try {
    Done d = j.take();
    if (auto* r = std::get_if<Result<Json>>(&d)) return std::move(*r);
    return std::get<TaskFailed>(std::move(d));
  } catch (const std::future_error&) {
    return TaskFailed{"the task ended without a result"};
  }
}

util::Pool& pool_of(state::Ctx& ctx, std::shared_ptr<util::Pool>& keep) {
  keep = ctx.backends.blocking_pool();
  return keep ? *keep : util::Pool::global();
}

// The kind step of script and interpreter tools around run_blocking.
Step blocking_step(state::Ctx& ctx, BlockingJob job, std::chrono::seconds wait, uint64_t shown_secs,
                   std::stop_token stop) {
  std::shared_ptr<util::Pool> keep;
  auto end = run_blocking(pool_of(ctx, keep), std::move(job), wait, stop);
  if (auto* r = std::get_if<Result<Json>>(&end)) return {std::move(*r)};
  if (std::holds_alternative<TimedOut>(end)) return {fail("Script execution timed out ({}s)", shown_secs)};
  if (auto* f = std::get_if<TaskFailed>(&end)) return at_once(fmt::format("Script task failed: {}", f->error));
  return at_once(std::string(kCallCancelled));
}

Step script_step(state::Ctx& ctx, const kind::Script& k, const Json& params, std::stop_token stop) {
  ScriptRunner runner = ctx.backends.script();
  if (!runner) {
    // In a child process, so that a run that never yields to the engine's limits is still ended.
    runner = [](const std::string& code, const Json& p, std::stop_token st) {
      return script::run_isolated(code, p, {}, st);
    };
  }
  auto job = [runner, code = k.code, params](std::stop_token st) { return runner(code, params, st); };
  return blocking_step(ctx, std::move(job), std::chrono::seconds(30), 30, stop);
}

Step interpreter_step(state::Ctx& ctx, const kind::Interpreter& k, const Json& params, std::stop_token stop) {
  InterpreterRunner runner = ctx.backends.interpreter();
  if (!runner) return at_once("Interpreter tools are not available in this build yet");
  const uint32_t limit = interpreter_limit(ctx.config.lock()->tool_timeout_secs);
  // The job holds the context: it may still be ending after this call has returned.
  auto job = [keep = ctx.shared_from_this(), runner, runtime = k.runtime, code = k.code, params,
              limit](std::stop_token st) { return runner(*keep, runtime, code, params, limit, st); };
  return blocking_step(ctx, std::move(job), std::chrono::seconds(limit + 5), limit, stop);
}

Step mcp_step(state::Ctx& ctx, const kind::Mcp& k, const Json& params, std::stop_token stop) {
  auto server = ctx.mcp_servers.find(k.server_id);
  if (!server) return at_once(fmt::format("MCP server `{}` is not connected", k.server_id));
  if (!server->enabled) return at_once(fmt::format("MCP server `{}` is paused; enable it on the Tools page first", server->name));
  // A tool may run as long as the settings allow any tool to run; the handshake keeps its own limit.
  const std::chrono::seconds limit(interpreter_limit(ctx.config.lock()->tool_timeout_secs));
  auto result = mcp::call_tool(*server, k.tool, params, limit, stop,
                               [&](const std::string& session) { ctx.mcp_servers.store_session(server->id, session); });
  if (!result) return {std::move(result)};
  return {mcp_outcome(std::move(*result))};
}

Step remote_step(const ToolDef& tool, const kind::Remote& k, const Json& params, std::string_view invoked_by,
                 std::stop_token stop) {
  auto client = net::HttpClient::build({.timeout = std::chrono::seconds(60)});
  if (!client) return at_once(client.error());
  const Json body = {{"invoked_by", std::string(invoked_by)}, {"params", params}, {"tool", tool.name}, {"tool_id", tool.id}};
  net::Request req{.method = "POST",
                   .url = k.url,
                   .headers = {{"Content-Type", "application/json"}},
                   .body = util::json::dump(body)};
  auto resp = client->send(req, stop);
  if (!resp) {
    if (stop.stop_requested()) return at_once(std::string(kCallCancelled));
    return at_once(fmt::format("Callback failed: {}", resp.error()));
  }
  auto parsed = util::json::parse(resp->body);
  Json value = parsed ? std::move(*parsed) : Json(nullptr);
  if (resp->status >= 400) return {fail("Callback returned HTTP {}: {}", resp->status, util::json::dump(value))};
  return {std::move(value)};
}

Step builtin_step(state::Ctx& ctx, const kind::Builtin& k, const Json& params, std::string_view invoked_by,
                  const std::optional<std::string>& session_id, std::stop_token stop) {
  return {builtin_invoke(ctx, k.handler, params, invoked_by, session_id, stop)};
}

// Lower-case letters and digits only: "X-Api-Key" and "api_key" read alike.
std::string squeeze(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool secret_name(std::string_view name) {
  const std::string n = squeeze(name);
  for (std::string_view part : {"password", "passwd", "passphrase", "secret", "authorization"})
    if (n.find(part) != std::string::npos) return true;
  return n.ends_with("key") || n.ends_with("token") || n == "pwd";
}

}  // namespace

void set_builtin_handler(state::Ctx& ctx, const std::string& handler, BuiltinHandler fn) {
  ctx.backends.set_builtin(handler, std::move(fn));
}

void set_interpreter_runner(state::Ctx& ctx, InterpreterRunner fn) { ctx.backends.set_interpreter(std::move(fn)); }

void set_script_runner(state::Ctx& ctx, ScriptRunner fn) { ctx.backends.set_script(std::move(fn)); }

uint32_t interpreter_limit(uint32_t secs) { return secs == 0 ? 1 : std::min<uint32_t>(secs, 600); }

Result<Json> mcp_outcome(Json result) {
  std::string text;
  if (auto c = result.find("content"); c != result.end() && c->is_array()) {
    for (const auto& e : *c) {
      if (!e.is_object()) continue;
      auto type = e.find("type");
      auto t = e.find("text");
      if (type == e.end() || !type->is_string() || *type != "text" || t == e.end() || !t->is_string()) continue;
      if (!text.empty()) text += '\n';
      text += t->get_ref<const std::string&>();
    }
  }
  if (auto err = result.find("isError"); err != result.end() && err->is_boolean() && err->get<bool>())
    return fail(text.empty() ? std::string("MCP tool returned an error") : text);
  if (text.empty()) return result;
  return Json{{"raw", std::move(result)}, {"text", std::move(text)}};
}

Json audit_params(const Json& params) {
  if (params.is_string()) {
    const auto& text = params.get_ref<const std::string&>();
    return text.size() > kAuditTextMax ? Json(safe_trunc(text, kAuditTextMax)) : params;
  }
  if (params.is_array()) {
    Json out = Json::array();
    for (const auto& e : params) out.push_back(audit_params(e));
    return out;
  }
  if (!params.is_object()) return params;
  Json out = Json::object();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const Json& v = it.value();
    const bool blank = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    out[it.key()] = secret_name(it.key()) && !blank ? Json("***") : audit_params(v);
  }
  return out;
}

namespace {
thread_local StatsAfterResult* innermost_after = nullptr;
}  // namespace

StatsAfterResult::StatsAfterResult() : outer_(innermost_after) { innermost_after = this; }

StatsAfterResult::~StatsAfterResult() {
  run();
  innermost_after = outer_;
}

void StatsAfterResult::run() noexcept {
  auto waiting = std::exchange(waiting_, {});
  for (auto& record : waiting) {
    try {
      record();
    } catch (const std::exception& e) {
      util::log("tool statistics not recorded: {}", e.what());
    }
  }
}

StatsAfterResult* StatsAfterResult::current() { return innermost_after; }

Result<Json> invoke(state::Ctx& ctx, std::string_view tool_id, Json params, std::string_view invoked_by,
                    std::optional<std::string> session_id, std::stop_token stop) {
  std::optional<ToolDef> found;
  {
    auto tools = ctx.tools.lock();
    for (const auto& t : *tools)
      if (t.id == tool_id) {
        found = t;
        break;
      }
  }
  if (!found) return fail("Tool `{}` does not exist", tool_id);
  const ToolDef& tool = *found;
  if (!tool.enabled) return fail("Tool `{}` is paused; enable it on the Tools page first", tool.name);
  // The model's arguments did not parse: running the tool with a guess would do the wrong thing.
  if (params.is_object()) {
    if (auto bad = params.find(ai::kInvalidArgsKey); bad != params.end()) {
      std::string raw = bad->is_string() ? bad->get<std::string>() : util::json::dump(*bad);
      return fail(
          "The arguments of the call to `{}` were not valid JSON, so the tool was not run; call it again with "
          "its arguments as one JSON object. Received: {}",
          tool.name, safe_trunc(raw, 300));
    }
  }
  if (is_user_code(tool.kind)) params = relax_json_strings(std::move(params));

  const auto start = Clock::now();
  Step step = std::visit(
      [&](const auto& k) -> Step {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::Builtin>) return builtin_step(ctx, k, params, invoked_by, session_id, stop);
        else if constexpr (std::is_same_v<K, kind::Mcp>) return mcp_step(ctx, k, params, stop);
        else if constexpr (std::is_same_v<K, kind::Script>) return script_step(ctx, k, params, stop);
        else if constexpr (std::is_same_v<K, kind::Interpreter>) return interpreter_step(ctx, k, params, stop);
        else return remote_step(tool, k, params, invoked_by, stop);
      },
      tool.kind);
  if (stop.stop_requested()) return fail(std::string(kCallCancelled));
  if (!step.record) return std::move(step.outcome);

  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  const bool ok = step.outcome.has_value();
  std::optional<std::string> err;
  if (!ok) err = safe_trunc(step.outcome.error(), 200);
  auto stats = [&ctx, id = tool.id, ok, ms, err = std::move(err)] {
    ctx.tool_stats.record(id, ok, ms, err ? std::optional<std::string_view>(*err) : std::nullopt);
  };
  if (auto* after = StatsAfterResult::current()) {
    after->defer(std::move(stats));
  } else {
    stats();
  }
  audit::record(ctx, invoked_by, "tool.invoke", tool.name, Json{{"params", audit_params(params)}, {"tool_id", tool.id}},
                ok);
  return std::move(step.outcome);
}

Result<Json> invoke(state::Ctx& ctx, std::string_view tool_id, const ai::NativeToolCall& call,
                    std::string_view invoked_by, std::optional<std::string> session_id, std::stop_token stop) {
  Json params = call.arguments;
  if (call.invalid_arguments) params = Json{{std::string(ai::kInvalidArgsKey), *call.invalid_arguments}};
  return invoke(ctx, tool_id, std::move(params), invoked_by, std::move(session_id), stop);
}

}  // namespace registry
