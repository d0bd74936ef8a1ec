#pragma once
// The window's sub-agent commands: start one on a task by hand (through the "sub_agent" tool,
// which waits for its answer) and stop the one that runs in a session of this process.
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

inline constexpr std::string_view kEmptyTask = "任务描述不能为空";

// The tool's answer unchanged, or: kEmptyTask for a blank task, the parallel-limit refusal
// before anything is started, the tool's own error. Blocks for the sub-agent's whole run; a
// stopped `stop` gives the run up.
Result<nlohmann::json> subagent_spawn(state::Ctx& ctx, const std::string& task, const std::optional<std::string>& title,
                                      const std::optional<std::string>& session_id, std::stop_token stop = {});

// {"session_id", "stopped"}; audits "subagent.stop" when a running turn was told to stop.
nlohmann::json stop_subagent(state::Ctx& ctx, const std::string& session_id);

}  // namespace commands
