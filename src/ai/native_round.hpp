#pragma once
// Native tool-calling rounds: one request to the active provider in its own tool-calling format
// (OpenAI-compatible chat completions, Anthropic-style messages, Gemini-style generate-content),
// answered with text, reasoning, tool calls and usage; streamed or read whole.
//
// Everything here is blocking and runs on the caller's thread. A round is cancelled ("dropped")
// through its std::stop_token: the connection closes at once, the callback gets no further
// event, and the round returns NativeErr{Other, net::kCancelled}, which the caller discards
// (chat_native_round_interruptible below turns it into "interrupted").
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "ai/round.hpp"
#include "ai/usage.hpp"
#include "net/http_client.hpp"

namespace state {
class Ctx;
}

namespace ai {

// The result of one successful round, streamed or not.
struct NativeRound {
  std::string text;       // answer text; ends with "\n\n" + kTruncationNotice (oneshot.hpp) when `truncated`
  std::string reasoning;  // reasoning / thinking text; empty when the provider sent none
  std::vector<NativeToolCall> calls;  // in reply order; every call has a non-empty name
  TokenUsage usage;
  // The output limit cut the answer (the notice has been appended to `text`).
  bool truncated = false;
};

// The error of a round: `Unsupported` when the endpoint refused the request in a way that points
// at native tool calling (a 4xx whose body mentions "tool", "function" or "schema"), `Other` for
// every other failure. `message` is the text shown to the user.
struct NativeErr {
  enum class Kind { Unsupported, Other };
  Kind kind = Kind::Other;
  std::string message;

  static NativeErr unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static NativeErr other(std::string m) { return {Kind::Other, std::move(m)}; }
  bool is_unsupported() const { return kind == Kind::Unsupported; }
  // The diagnostic form: Unsupported("…") / Other("…") with backslash escapes.
  std::string debug() const;
  bool operator==(const NativeErr&) const = default;
};

// One streamed delta. `piece` is borrowed for the duration of the callback and never empty.
struct NativeEvent {
  enum class Kind { Text, Reasoning };
  Kind kind;
  std::string_view piece;
};

using NativeResult = std::expected<NativeRound, NativeErr>;
// The callback of the entry points (the agent turn's).
using NativeCallback = std::function<void(NativeEvent)>;

// ---- Non-streamed round ---------------------------------------------------------

// One non-streamed round with the active provider: snapshot of the settings, client with the
// 180-second time-out, native tool definitions, the protocol's body, one POST, the reply read
// whole. Never retries.
NativeResult chat_native_round(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                               const std::vector<std::string>& images, const std::vector<ToolExchange>& exchanges,
                               std::stop_token stop = {});

// One native round with the provider of `in`, read whole or, with in.stream, streamed (text and
// reasoning deltas to in.on_piece as Text and Thinking pieces) without any fallback. A round
// without in.tools offers an empty tool list. The streamed round fails with "请求失败: {}", the error reply
// ("HTTP {}: {}", Unsupported where it points at tool calling), "流读取失败: {}", kStreamStop when
// in.on_piece asked to stop, "上游返回错误: {}" for an error event, "端点未返回 SSE 流" for a body
// without "data:" lines, "流式响应体不可解析" (OpenAI-compatible) when nothing but unreadable
// events came, and kMissingMarker when the completion marker never came.
NativeResult native_round(const net::HttpClient& client, const RoundInput& in);

// A reply of `status` with `body` (an unreadable body counts as empty): the parsed JSON of a
// 2xx reply, else the error: "HTTP {status line}: {body cut to 400 bytes, … when cut}"
// (Unsupported for 4xx whose whole lower-cased body mentions tool/function/schema),
// "响应解析失败: {}", "上游返回错误: {}".
std::expected<Json, NativeErr> read_json_native(int status, std::string_view body);

// The error of a non-success reply (status outside 200-299), by the rules of read_json_native.
NativeErr native_err_from_resp(int status, std::string_view body);

// ---- Streamed round -------------------------------------------------------------

// One streamed round with the active provider. Text and reasoning deltas reach `cb` as they
// arrive, on the calling thread. When the stream fails before any delta reached `cb` (and the
// failure is not Unsupported), the non-streamed round runs instead and its reasoning, then its
// text, reach `cb` as one event each. After `stop` fires `cb` gets nothing more, no fallback
// runs, and the result is Other(net::kCancelled).
// No fallback follows an answer that asked to wait (a 429 or 503 with Retry-After): the
// caller's retry waits as asked. The stream fails as timed out once nothing arrived for `idle`.
NativeResult chat_native_round_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                      const std::vector<std::string>& images,
                                      const std::vector<ToolExchange>& exchanges, const NativeCallback& cb,
                                      std::stop_token stop = {}, std::chrono::milliseconds idle = kStreamIdleLimit);

// ---- The round raced against the user's stop ------------------------------------

// Runs chat_native_round_stream on the calling thread until it finishes or `interrupt` fires.
// nullopt means interrupted: the round was dropped (its connection closed) and `cb` got nothing
// after the interrupt. When this returns, the round has ended and `cb` is never called again.
std::optional<NativeResult> chat_native_round_interruptible(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                                            const std::vector<std::string>& images,
                                                            const std::vector<ToolExchange>& exchanges,
                                                            const NativeCallback& cb, std::stop_token interrupt,
                                                            std::chrono::milliseconds idle = kStreamIdleLimit);

// As above, with the interrupt given as a flag to poll (the turn's stop flag; agent::interrupted):
// asked once before the round and then every `poll` on a watcher thread, which is gone when
// this returns.
inline constexpr std::chrono::milliseconds kInterruptPoll{150};
std::optional<NativeResult> chat_native_round_interruptible(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                                            const std::vector<std::string>& images,
                                                            const std::vector<ToolExchange>& exchanges,
                                                            const NativeCallback& cb, std::function<bool()> interrupted,
                                                            std::chrono::milliseconds poll = kInterruptPoll);

// ---- Shared pieces ---------------------------------------------------------------------------

// A tool call from the model's argument text: blank gives {}, valid JSON that value, anything
// else marks the call invalid (`invalid_arguments` = the text, `arguments` = {}).
NativeToolCall call_from_text(std::string id, std::string name, std::string_view arguments_text);

}  // namespace ai
