#pragma once
// The window's background shell commands. Jobs live in the process whose turn started them, so
// each command asks the worker first when one is up, then looks at this process's own table.
// The worker's failures are never shown and never audited. Job ids never repeat between the two
// processes ("shw…" in the worker), so a listed job is reached by its id alone. Any thread.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// The worker's jobs, then this process's whose id is not listed yet. No context: none.
nlohmann::json list_running_shells(const std::shared_ptr<state::Ctx>& ctx);

// The job's detail with its kept output lines, or "后台命令 {} 不存在或已结束".
Result<nlohmann::json> get_shell_detail(const std::shared_ptr<state::Ctx>& ctx, const std::string& job_id);

// Asks the job to end: the worker's reply when it found the job, else {"cancelled": true,
// "job_id"} for this process's job (audited "shell.cancel_request"), else the not-found text.
Result<nlohmann::json> cancel_shell(state::Ctx& ctx, const std::string& job_id);

}  // namespace commands
