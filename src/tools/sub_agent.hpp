#pragma once
// The built-in tool "sub_agent": hands a self-contained task to a second agent. Each run makes a
// new session (the sub-session, listed but not made active), runs one turn in it through the
// context's sub-turn runner (registry::Backends::sub_turn) and returns that turn's last
// assistant text. The run ends at the first of: the turn's end, the wait limit, a stop of the
// calling session's turn (polled), or the caller dropping the call (its stop_token).
//
// The processes of one data directory run at most `subagent_max` sub-agents at once (0 counts
// as 1, at most 8): a run holds a slot of its process's table (a compare-and-swap) and one of
// the lock files shared by all processes, which a killed process gives back with its end. A sub-session cannot
// start sub-agents of its own. The front ends hear "subagent-lifecycle" ("spawn", "start", then
// "done" or "error") and "sessions-updated". One guard ends every run that got as far as its
// sub-session, however it leaves: it sends the end phase, gives back the registration and the
// slot, and a turn that is no longer awaited is told to stop.
//
// The handler blocks its calling thread for the whole run; any number may run at once.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "registry/backends.hpp"

namespace state {
class Ctx;
}

namespace tools {

inline constexpr std::string_view kSubAgentNoNesting =
    "Sub-agents cannot spawn further sub-agents — finish the work in this session";
inline constexpr std::string_view kSubAgentSafetyCap = "Too many sub-agents running (safety cap hit)";
inline constexpr std::string_view kSubAgentDefaultTitle = "子任务";
inline constexpr size_t kSubAgentAnswerChars = 60000;
inline constexpr size_t kSubAgentPreviewBytes = 240;
inline constexpr uint64_t kSubAgentCeiling = 8;
inline constexpr uint64_t kSubAgentSafetyLimit = 32;

// The clock and the intervals of a run's wait; tests shorten or drive them.
struct SubAgentTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds wait_limit = std::chrono::seconds(900);
  // How often the calling session's stop flag is looked at (and the clock read).
  std::chrono::milliseconds poll = std::chrono::milliseconds(400);
};

// The parallel limit for a configured subagent_max.
uint64_t sub_agent_limit(uint32_t subagent_max);

// Sub-agents running now in every process of the data directory (each holds one of the lock
// files "toolhomes/subagents/slot-N.lock"), or this process's count when that is larger.
uint64_t sub_agents_running(state::Ctx& ctx);

// The answer of a finished sub-turn: the content of the last assistant message whose content is
// not blank; empty when there is none.
std::string sub_agent_answer(const std::vector<ai::ChatMessage>& messages);

registry::BuiltinHandler sub_agent_handler(SubAgentTiming timing = {});

// Installs "sub_agent" into the context's backends.
void install_sub_agent_tool(state::Ctx& ctx);

}  // namespace tools
