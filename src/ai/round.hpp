#pragma once
// What one request to a model provider is made of: the provider family, the provider and
// settings copies, the conversation, the native tools or none, whether to stream, the caller's
// stop token and piece callback. One-shot chat, text-protocol streaming and native rounds
// (streamed or not) all take this one record; each family's adapter builds its request from it.
// text_round (oneshot.hpp) and native_round (native_round.hpp) run one.
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/convert.hpp"
#include "ai/records.hpp"
#include "net/http_client.hpp"

namespace ai {

// A streamed answer is bound by this much silence (no byte at all) rather than by a total
// deadline: a long answer may take minutes, a stalled one fails as timed out.
inline constexpr std::chrono::milliseconds kStreamIdleLimit{60000};

// The provider families, each with its own wire protocol.
enum class Protocol { OpenAI, Claude, Gemini };

// The family named exactly (case-sensitively) "openai", "claude" or "gemini"; nullopt otherwise.
std::optional<Protocol> protocol_named(std::string_view name);
// The family a provider is served by: a protocol name other than the three is served as OpenAI.
Protocol protocol_of(const Provider& p);

// Receives each piece of a streamed answer, synchronously and in stream order, on the thread that
// runs the stream; the text is lent for the call only. It answers true to go on and false to
// stop: the stream then reads nothing more, calls it no more and fails with kStreamStop.
using StreamCallback = std::function<bool(TokenKind kind, std::string_view text)>;

// Native tool calling: the tool definitions offered ({"name","description","parameters"}) and
// the completed exchanges of the earlier rounds of the turn, oldest first.
struct NativeTools {
  std::span<const Json> defs;
  std::span<const ToolExchange> exchanges;
};

// One round. The referenced values must outlive the call that takes the record.
struct RoundInput {
  Protocol protocol;
  const Provider& provider;
  const AiConfig& cfg;
  std::span<const ChatMessage> msgs;
  std::span<const std::string> images = {};  // attached to the last user message
  std::optional<NativeTools> tools = {};      // none: the text tool protocol
  bool stream = false;
  std::stop_token stop = {};
  StreamCallback on_piece = {};  // streamed pieces; empty takes them all without looking
  // Called after the pieces of one read of a streamed answer have gone to on_piece.
  std::function<void()> after_read = {};
};

// The request of a round: URL, headers and JSON body in the family's dialect.
net::Request build_request(const RoundInput& in);

}  // namespace ai
