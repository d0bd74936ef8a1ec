#pragma once
// The tool dispatcher: registry::invoke runs a tool of any kind by its id, records the outcome
// in the tool statistics and the audit log, and returns it unchanged. It never asks for approval
// (callers do that first) and holds no lock while a tool runs; any number of calls may run at
// once on any threads. A call whose stop_token is triggered returns kCallCancelled at its
// current wait and records nothing.
//
// Script and interpreter tools run on the blocking pool (see Backends::blocking_pool). Their
// time limit counts from the moment the run starts, however long it waited in the queue. A run
// that is given up (its wait ran out, or its caller stopped) is ended: one still queued never
// starts, and a running one has its process killed, so it holds no pool thread for long.
//
// Built-in tools go to builtin_invoke (builtin_dispatch.hpp); interpreter tools reach their
// runner installed in the context's Backends at start-up; until installed, a call reports that
// the backend is not available. MCP tools go straight to the MCP client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "registry/backends.hpp"
#include "registry/builtin_dispatch.hpp"
#include "registry/tooldef.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace registry {

// What an abandoned call returns; its caller has stopped listening.
inline constexpr std::string_view kCallCancelled = "Tool call cancelled";

// Installs (or with an empty function removes) the handler of a built-in tool.
void set_builtin_handler(state::Ctx& ctx, const std::string& handler, BuiltinHandler fn);

// Installs (or with an empty function removes) the runner of interpreter tools.
void set_interpreter_runner(state::Ctx& ctx, InterpreterRunner fn);

// Installs the runner of script tools; an empty function restores the standard one (the
// embedded engine in a child process, script::run_isolated).
void set_script_runner(state::Ctx& ctx, ScriptRunner fn);

// Runs the tool with exactly this id (names are not searched). `invoked_by` becomes the audit
// actor and is sent to remote tools; `session_id` reaches built-in handlers only.
Result<Json> invoke(state::Ctx& ctx, std::string_view tool_id, Json params, std::string_view invoked_by,
                    std::optional<std::string> session_id = {}, std::stop_token stop = {});

// While one of these lives on a thread, the statistics that invoke() records after each call on
// that thread wait until its end (or run()): the tool-call threads hand the result to the turn
// first and write them while the turn goes on. The audit record is never deferred.
class StatsAfterResult {
 public:
  StatsAfterResult();
  ~StatsAfterResult();
  StatsAfterResult(const StatsAfterResult&) = delete;
  StatsAfterResult& operator=(const StatsAfterResult&) = delete;

  // Records what waits, now.
  void run() noexcept;
  // The innermost one of this thread, or null.
  static StatsAfterResult* current();
  void defer(std::function<void()> record) { waiting_.push_back(std::move(record)); }

 private:
  StatsAfterResult* outer_;
  std::vector<std::function<void()>> waiting_;
};

// As invoke, with a model's native call: arguments that were not valid JSON are refused.
Result<Json> invoke(state::Ctx& ctx, std::string_view tool_id, const ai::NativeToolCall& call,
                    std::string_view invoked_by, std::optional<std::string> session_id = {},
                    std::stop_token stop = {});

// The outcome of an MCP "tools/call" result: its text elements joined by line feeds; an error
// when "isError" is true; the result itself when it has no text, else {"raw", "text"}.
Result<Json> mcp_outcome(Json result);

// The interpreter time limit in seconds for a configured tool_timeout_secs (0 → 1, capped at 600).
uint32_t interpreter_limit(uint32_t tool_timeout_secs);

// The parameters as the audit log keeps them: the value of every member named like a key, a
// token, a password or a secret is masked, and every longer text is cut to kAuditTextMax bytes
// ("…" appended), at any depth.
inline constexpr size_t kAuditTextMax = 2048;
Json audit_params(const Json& params);

}  // namespace registry
