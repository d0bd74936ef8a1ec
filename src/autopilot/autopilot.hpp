#pragma once
// The autopilot of the desktop process: one long-lived loop that, while the context's switch
// (Ctx::autopilot_on) is on, works on the user's goals and to-do items by itself and tidies the
// long-term memories. Every cycle runs housekeeping (raw memories folded into a summary, skills
// distilled from the summaries); every sixth cycle first hands a pending to-do item to a
// sub-agent and asks the model for one step, whose tool calls run one after another. Everything
// it does is reported in the audit log with the actor "autopilot"; it has no session.
//
// Blocking: run() on a thread of its own; the steps may be called from any thread. No store lock
// is held across a model request or a tool call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace autopilot {

inline constexpr uint64_t kFullStepEvery = 6;
inline constexpr std::chrono::seconds kCyclePause{10};
inline constexpr size_t kStepCalls = 4;
inline constexpr size_t kIdleNoteChars = 200;
inline constexpr size_t kRawBeforeSummary = 3;
inline constexpr size_t kSkillsPerReply = 3;

inline constexpr std::string_view kStepPromptText =
    "现在处于 Autopilot 自主模式。请审视上面的目标与待办，挑选当前最该推进的【一件】事去做：可以调用工具、用 "
    "run_script 临时执行代码、用 add_tool 沉淀为常驻工具、用 skill 沉淀技能、plan_update "
    "标记进度或目标状态。若需要行动就【只输出】工具调用 JSON "
    "数组；若当前无事可做或全部完成，直接输出一句简短说明（不要输出 JSON）。";
inline constexpr std::string_view kStepPromptNative =
    "现在处于 Autopilot 自主模式。请审视上面的目标与待办，挑选当前最该推进的【一件】事去做：可以调用工具、用 "
    "run_script 临时执行代码、用 add_tool 沉淀为常驻工具、用 skill 沉淀技能、plan_update "
    "标记进度或目标状态。需要行动就直接发起工具调用（互不依赖的调用放在同一轮）；若当前无事可做或全部完成，直接输出"
    "一句简短说明，不要发起任何调用。";
inline constexpr std::string_view kSummaryPrompt =
    "以下是 QAV 最近积累的原始记忆，请压缩为一段不超过 120 字的中文总结，保留关键事实与偏好，直接输出总结正文，"
    "不要任何前后缀：";
inline constexpr std::string_view kSkillPrompt =
    "根据以下总结记忆，提炼 0~3 条可复用的技能（SKILL）。输出 JSON 数组，元素为 "
    "{\"name\":\"短名称\",\"summary\":\"一句话说明\"}，无技能则输出 []：";
inline constexpr std::string_view kNativeFailed =
    "Autopilot 调用的 AI 端点不支持原生工具调用（{}）。若确认该端点仅支持文本约定，请在「AI 设置 → AI "
    "行为设置」中开启「兼容模式」";
inline constexpr std::string_view kEmptySummary = "empty summary";

// What housekeeping remembers between cycles: the summaries that skills were last asked for, so
// that unchanged summaries cost no further request.
struct Housekeeping {
  std::optional<std::vector<std::string>> asked_for;
};

// Waits between cycles; false ends the loop. The default sleeps kCyclePause unless stopped.
using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

// The loop: returns only when `stop` fires (or the sleeper says so).
void run(const std::shared_ptr<state::Ctx>& ctx, std::stop_token stop, Sleeper sleep = {});

// One model step. Does nothing without a usable provider or without an active goal or an
// unfinished to-do item.
Result<void> autonomous_step(const std::shared_ptr<state::Ctx>& ctx, std::stop_token stop = {});

// One pass of memory housekeeping.
Result<void> tick(state::Ctx& ctx, Housekeeping& memo, std::stop_token stop = {});

}  // namespace autopilot
