#pragma once
// The tool round: what a chat turn does with the tool calls of one model answer. The calls run
// at most 16 at a time, each on a thread of its own (threads are kept for reuse), in a window
// along the call order: a call is outstanding from its start until its outcome has been taken,
// outcomes are taken strictly in call order, so the 17th call starts once the 1st has finished. The turn's stop flag is looked
// at before each call starts, and its token reaches every running call: once it is set no
// further call starts, and every call still running is abandoned (its outcome is an empty
// failure, its stop token triggered).
//
// The outcomes become tool-call records (images moved out of the results, preview cards sent),
// the round is stored in the session as one assistant message, and the results are fed back in
// the turn's protocol: a native exchange, or the text protocol's results message. A round whose
// calls only save memories (or skills) ends the turn without asking the model again.
//
// Runs on the turn's thread; the turn's state is changed only there. No lock is held while the
// calls run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/execute.hpp"
#include "agent/turn_table.hpp"
#include "ai/records.hpp"

namespace state {
class Ctx;
}

namespace agent {

inline constexpr std::size_t kToolWindow = 16;
inline constexpr std::chrono::milliseconds kStopPoll{150};
inline constexpr std::string_view kToolResultsLead =
    "Tool result(s) - continue your reply; if everything is done, output the final answer directly:";
inline constexpr std::string_view kInterrupted = "对话已中断";

// What the round takes from the turn.
struct ToolRoundInput {
  std::string session_id;
  std::string answer;  // the round's answer text, with the media and diagram notes appended
  std::vector<ai::NativeToolCall> calls;  // not empty, in the model's order
  std::string reasoning;                  // the round's reasoning buffer
  bool native = true;
  // The turn's own registration, removed at a memory-only end; may be null. Also the flag the
  // round watches when the options name none.
  StopFlag stop_flag;
};

// The turn's state that a tool round changes.
struct TurnToolState {
  uint64_t tool_rounds = 0;
  std::vector<std::string> tool_images;     // data URLs sent with every later round
  std::vector<ai::ToolExchange> exchanges;  // native rounds so far
  std::vector<ai::ChatMessage> context;     // what the model sees (text protocol appends here)
};

enum class ToolRoundEnd {
  NextRound,   // ask the model again
  MemoryOnly,  // the turn ends with `messages`
  Stopped,     // the turn takes its stop exit ("对话已中断")
};

struct ToolRoundResult {
  ToolRoundEnd end = ToolRoundEnd::NextRound;
  std::vector<ai::ChatMessage> messages;  // MemoryOnly: the session's messages (empty when it is gone)
  std::string unsaved;  // why the round's message could not be saved ("" when it was)
};

// What the streaming turn sees of a round: the stream events {"type": "round_tools_starting",
// "count", "pending"} just before the calls start and {"type": "tools", "calls", "visible"} once
// the round is stored. Called on the turn's thread.
using ToolRoundObserver = std::function<void(const util::json::Json& event)>;

struct ToolRoundOptions {
  CallOptions call;  // its stop token is not used: the calls get the round's
  std::chrono::milliseconds stop_poll = kStopPoll;
  // The turn's stop flag. Null: the input's, else whatever the table holds for the session
  // (looked at every stop_poll).
  StopFlag stop;
};

// Runs one tool round (see above).
ToolRoundResult run_tool_round(const std::shared_ptr<state::Ctx>& ctx, const ToolRoundInput& in, TurnToolState& turn,
                               const ToolRoundObserver& observer = {}, const ToolRoundOptions& options = {});

// One call's outcome as the round takes it.
struct RoundCallOutcome {
  CallOutcome call;
  bool abandoned = false;  // the stop came first; the result is the empty failure
};

// Runs the calls through the window of 16 and returns their outcomes in call order. A call with
// an empty name fails with "Missing tool field" without running.
std::vector<RoundCallOutcome> run_calls(const std::shared_ptr<state::Ctx>& ctx, const std::string& session_id,
                                        std::span<const ai::NativeToolCall> calls, const ToolRoundOptions& options = {});

// The stream events of a round.
util::json::Json round_tools_starting_event(std::span<const ai::NativeToolCall> calls);
util::json::Json tools_event(std::string_view visible, std::span<const ai::ToolCallRecord> records);

// The text protocol's results message: kToolResultsLead, a line feed and the pretty-printed
// array of {"ok", "result", "tool"}, one per record in call order.
std::string tool_results_message(std::span<const ai::ToolCallRecord> records);

// Whether every call saves a memory or a skill ("add_memory", or "skill" with "action" "save").
bool memory_only_round(std::span<const ai::NativeToolCall> calls);

}  // namespace agent
