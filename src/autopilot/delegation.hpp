#pragma once
// Hands pending to-do items of active goals to sub-agents, one item per call, while the
// configuration's `auto_delegate` is on and fewer sub-agents run than its `subagent_max` allows
// (clamped to 1..8). The item goes "in_progress" when picked and "completed" when its sub-agent
// succeeds; everything is reported in the audit log by "host". Any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace state {
class Ctx;
}
namespace util {
class Task;
}

namespace delegation {

inline constexpr std::string_view kTaskIntro = "【宿主委派】请独立完成下面这条待办，产出可验证的结果。";
inline constexpr std::string_view kTaskAsk =
    "要求：自主拆解并执行（可用全部工具：shell / 读写文件 / 脚本），完成后在结论里说明做了什么、结果是什么、以及验证方式。";
inline constexpr std::string_view kNoGoal = "(无)";
inline constexpr std::string_view kNoPlace = "已有 {} 个子代理在跑（并行上限 {}，可在设置里调整），等有位置再派生";
inline constexpr size_t kTitleChars = 20;

// The parallel limit for a configured subagent_max: 0 counts as 1, more than 8 as 8.
uint64_t limit_of(uint32_t subagent_max);

// The task text given to the sub-agent, and its title.
std::string task_text(std::string_view goal_title, std::string_view todo_content);
std::string title_of(std::string_view todo_content);

// Picks the first pending item of an active goal, sets it in progress and starts its sub-agent
// on a thread of its own; the item's id, or none when nothing was delegated. Never waits for the
// sub-agent. `started`, when given, receives the started task (tests wait for it).
std::optional<std::string> auto_step(const std::shared_ptr<state::Ctx>& ctx, util::Task* started = nullptr);

// The delegated task itself, on the calling thread: runs the sub-agent and records the outcome.
// When no place is free, nothing ran: the failure is recorded and the item goes back to pending.
void run_delegated(const std::shared_ptr<state::Ctx>& ctx, const std::string& todo_id, std::string_view task,
                   std::string_view title);

}  // namespace delegation
