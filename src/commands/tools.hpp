#pragma once
// The tool commands of the main window: the tool list with its desktop switches, registering,
// pausing and removing tools, running one by hand, and running a piece of code with a language
// runtime. They are thin layers over the registry (which checks, saves and audits its own
// changes) and the script runner; what they add is their own argument checks and the audit
// records of the user's actions, written only after the registry accepted the change.
//
// No lock is held while the registry or a runner is called. Any thread; invoke_tool and
// run_script block until the run is over.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/task.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// The parameter schema of tools registered by hand: an object that takes any member.
Json free_form_schema();

// {"tools": every tool in list order, each as stored plus "gate_enabled" (the desktop switch
// of its name; true for names without one)}.
Json list_tools(state::Ctx& ctx);
// {"removed": id}; audited with the name the tool had. The registry's refusals pass unchanged.
Result<Json> remove_tool(state::Ctx& ctx, std::string_view id);
// {"id", "enabled"}; the registry audits it.
Result<Json> set_tool_enabled(state::Ctx& ctx, std::string_view id, bool enabled);
// An interpreter tool running `code` with `runtime` (an id, or "py" for the first Python):
// {"tool": the new record}; "脚本代码不能为空", "解释器 `{}` 未注册".
Result<Json> register_script_tool(state::Ctx& ctx, std::string_view name, std::string_view description,
                                  std::string_view runtime, std::string_view code);
// A remote tool posting to `url` (trimmed): {"tool": the new record}; "回调 URL 不能为空".
Result<Json> register_tool(state::Ctx& ctx, std::string_view name, std::string_view description,
                           std::string_view url);
// Runs the tool with this id as the local user, without asking for approval; its result or the
// registry's error, unchanged.
Result<Json> invoke_tool(state::Ctx& ctx, std::string_view id, Json params, std::stop_token stop = {});

// ---- Script runs -----------------------------------------------------------------------------

// The script's limit for a configured tool_timeout_secs: 1..600 seconds.
std::chrono::seconds script_limit(uint32_t tool_timeout_secs);
// How long run_script waits for its run: five seconds past the limit, so that the runner's own
// time-out normally answers first.
std::chrono::seconds script_wait(std::chrono::seconds limit);

// What run_script calls, replaceable by tests: the runner (script_runtime::run) and the clock of
// the wait, which turns the wait into a deadline when the run starts.
struct ScriptRunSeams {
  std::function<Result<Json>(state::Ctx&, std::string_view runtime, std::string_view code, const Json& params,
                             std::chrono::seconds limit, std::stop_token)>
      run;
  std::function<util::Deadline(std::chrono::seconds wait)> deadline;
};

// Runs `code` with the runtime on the blocking pool and answers its result. Audited as
// "script.run" with {"ok"}: the runner's own errors pass unchanged; a run that outlasts the wait
// answers "脚本执行超时（{} 秒）" (the limit) and is ended; a run that died answers
// "脚本任务失败: {}" and is not audited.
Result<Json> run_script(state::Ctx& ctx, std::string_view runtime, std::string_view code, const Json& params,
                        std::stop_token stop = {}, const ScriptRunSeams& seams = {});

}  // namespace commands
