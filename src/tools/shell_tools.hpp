#pragma once
// The built-in tools "shell" and "shell_log". "shell" resolves its working directory through the
// workspace sandbox and hands the command to the shell runner (shellbg/runner.hpp), whose result
// it returns unchanged; calls of one session that wait for their command run one at a time, as
// the tool promises the model. "shell_log" lays out the captured lines of a running background
// job (shellbg/jobs.hpp). Neither keeps state of its own; both may run on any thread.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace tools {

inline constexpr int64_t kDefaultTail = 200;

// "shell": "command" (a string, else "Missing parameter: command"), "cwd", and the flags
// "background" and "wait" (each true only for the JSON literal true; "wait" wins).
Result<nlohmann::json> shell_tool(state::Ctx& ctx, const nlohmann::json& params,
                                  const std::optional<std::string>& session_id, std::stop_token stop = {});

// "shell_log": "job_id" (a string, else "Missing parameter: job_id") and "tail" (a whole number;
// anything else gives 200; 0 or less shows every line). Ok: {"elapsed_ms", "job_id",
// "lines_shown", "lines_total", "ok", "output"}.
Result<nlohmann::json> shell_log_tool(state::Ctx& ctx, const nlohmann::json& params);

// The "shell_log" result for a job's detail object (missing or mistyped fields take defaults).
nlohmann::json job_log(const std::string& job_id, const nlohmann::json& detail, int64_t tail);

// Registers "shell" and "shell_log" in the context's built-in backends.
void install_shell_tools(state::Ctx& ctx);

}  // namespace tools
