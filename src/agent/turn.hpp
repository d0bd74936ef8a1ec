#pragma once
// One chat turn of a session: the user's message is stored, then the model is asked round after
// round (native tool calling, or the text protocol in compatibility mode) until it gives a final
// answer; tool calls run in tool rounds, cut-off answers are continued up to three times,
// transient network failures are retried twice per turn (after 600 and 1,200 ms), and the loop
// guards end a turn that runs in circles. Every stored step is written to "sessions.json" at once.
//
// The turn runs on the caller's thread and blocks until it ends; turns of different sessions may
// run side by side, a second turn of the same session is refused. A stop request for the session
// (agent::request_stop) reaches everything the turn started: the provider stream of either
// protocol closes at once, no tool call starts after it, running calls get their stop token
// (scripts and sub-agents end with it), and the turn ends with "对话已中断".
//
// run_turn is the one engine: the plain turn passes no observer, the streaming turn an observer
// that forwards what happens as stream events.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/execute.hpp"
#include "agent/turn_table.hpp"
#include "ai/convert.hpp"
#include "ai/records.hpp"
#include "ai/round.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace agent {

inline constexpr std::string_view kUnsupportedNative =
    "AI 端点不支持原生工具调用（{}）。若确认该端点仅支持文本约定，请在「AI 设置 → AI 行为设置」中开启「兼容模式」后重试";
inline constexpr std::string_view kContinueNative =
    "继续（你上一条回复未输出完整就被截断了，从中断处直接往下写，不要重复已输出的内容；如需调用工具请按原生工具调用协议发起；"
    "如需写入大文件，请拆成多次较小的写入避免单次输出过长；若已完成请直接给出最终答案）";
inline constexpr std::string_view kContinueText =
    "继续（你上一条回复未输出完整就被截断了，从中断处直接往下写，不要重复已输出的内容；若要调用工具请按协议单独一行输出 JSON 数组；"
    "如需写入大文件，请拆成多次较小的写入避免单次输出过长；若已完成请直接给出最终答案）";
// A turn whose messages could not be saved (a full disk) fails with this text and the system's
// reason. When the user's message cannot be saved the turn is refused before the model is asked
// and the message is taken back; when the answer cannot, the messages stay in memory and the
// next save that succeeds writes them, but the turn does not count as done.
inline constexpr std::string_view kNotSaved = "会话未能保存：";
inline constexpr uint32_t kMaxContinuations = 3;
inline constexpr uint32_t kRetryBudget = 2;

// What a turn reports while it runs. Every hook is called on the turn's thread; the defaults do
// what the plain turn does (only the usage goes out, as "chat-usage").
class TurnObserver {
 public:
  virtual ~TurnObserver() = default;
  // The turn has started: the user's message is stored and the stop flag is registered. A turn
  // refused before this point reports nothing.
  virtual void started() {}
  // A round begins (after its stop check), retried attempts included.
  virtual void round_start() {}
  // One streamed piece of answer text or reasoning, as it arrives (both protocols).
  virtual void piece(ai::TokenKind /*kind*/, std::string_view /*text*/) {}
  // The usage object of the session after an answer arrived whole.
  virtual void usage(state::Ctx& ctx, const std::string& session_id, const util::json::Json& payload);
  // A transient failure is retried (attempt 1 or 2 of the turn) after `error` (as the user reads it).
  virtual void net_retry(uint32_t /*attempt*/, const std::string& /*error*/) {}
  // "round_tools_starting" and "tools" of a tool round.
  virtual void tool_event(const util::json::Json& /*event*/) {}
  // A cut-off answer is continued; `visible` is what was stored of it ("" when nothing).
  virtual void continued(const std::string& /*visible*/) {}
  // A failed text-protocol round left this partial answer stored (never "").
  virtual void partial_stored(const std::string& /*stored*/) {}
};

struct TurnOptions {
  CallOptions call;                                // approvals of the turn's tool calls
  std::chrono::milliseconds retry_unit{600};        // the first retry waits one unit, the second two
  std::chrono::milliseconds stop_poll{150};         // how often running work looks at the stop flag
  // For turns whose answer the user watches as it streams: a stopped or failed text-protocol
  // round keeps its partial answer (persist_partial).
  bool stream_stops = false;
  // The stop flag of the work that runs this turn (an auto-drive loop registers one for all its
  // turns); it stays registered by its owner. Null: the turn registers a flag of its own.
  StopFlag stop;
  // The caller's own cancellation (a sub-agent's run that was given up): it sets the turn's flag,
  // and a turn cancelled before it starts stores nothing.
  std::stop_token cancel;
  // How long a streamed answer may send nothing before the round fails as timed out.
  std::chrono::milliseconds stream_idle = ai::kStreamIdleLimit;
};

// How a turn ended, with what the session holds.
struct TurnOutcome {
  std::vector<ai::ChatMessage> messages;  // the session's messages after the last store
  bool memory_only = false;               // ended by a round that only saved memories or skills
};

// Runs one turn of `session_id` ("" for the active session) with the user's `message` and
// `images` (data URLs, sent with the first round only). Errors: kSessionBusy, "会话不存在" (no
// such session, also when it is deleted during the turn), "对话已中断", the native-calling refusal
// kUnsupportedNative, kNotSaved with its reason, or the provider's failure as the user reads it.
Result<TurnOutcome> run_turn(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                             std::string_view message, const std::vector<std::string>& images,
                             TurnObserver* observer = nullptr, const TurnOptions& options = {});

// The plain turn: the session's messages after the turn.
Result<std::vector<ai::ChatMessage>> chat_turn(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                               std::string_view message, const std::vector<std::string>& images = {});

}  // namespace agent
