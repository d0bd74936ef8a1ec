#pragma once
// Streaming chat in the text tool protocol: one streamed request to the active provider, every
// answer, reasoning and media piece handed to the caller as it arrives, and the whole answer
// (native tool calls appended as one text-protocol line) returned with its token usage.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/convert.hpp"
#include "ai/oneshot.hpp"
#include "ai/records.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace ai {

// Receives each piece of a streamed answer, synchronously and in stream order, on the thread that
// runs the stream; the text is lent for the call only. It answers true to go on and false to
// stop: the stream then reads nothing more, calls it no more and fails with kStreamStop.
using StreamCallback = std::function<bool(TokenKind kind, std::string_view text)>;

// One streamed chat with the active provider, the images attached to the last user message.
// On success the answer text begins with the non-thinking Text pieces in order. A failed stream
// is replaced by one request without streaming (its answer then goes to `on_piece` as one Text
// piece), but only while no non-empty Text piece has been handed out and never after a 401, 403
// or 429; otherwise the stream's own error is returned. A stop through `on_piece` or `stop`
// fails with kStreamStop, closes the connection and hands out nothing more.
Result<Answer> chat_stream_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<std::string>& images, StreamCallback on_piece,
                                       std::stop_token stop = {});
Result<Answer> chat_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, StreamCallback on_piece,
                           std::stop_token stop = {});

// The streams of the three protocol families, without fallback. Each fails with the reader's
// "请求失败: {}", "HTTP {}: {}" or "流读取失败: {}", with kStreamStop after a stop, with "流式无内容"
// when neither answer text nor a tool call arrived, and (OpenAI-compatible only) with
// "上游返回错误: {}" for an error object in the stream. A stream that ends before its completion
// marker (OpenAI "[DONE]", Anthropic "message_stop", Gemini a finish reason) fails with
// kMissingMarker; an answer cut at the output limit ends with kTruncationNotice.
Result<Answer> stream_openai(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                             const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                             StreamCallback& on_piece, std::stop_token stop = {});
Result<Answer> stream_claude(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                             const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                             StreamCallback& on_piece, std::stop_token stop = {});
Result<Answer> stream_gemini(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                             const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                             StreamCallback& on_piece, std::stop_token stop = {});

// Whether a stream that failed with `err` may be replaced by a request without streaming:
// not after a stop, and not for a status that would fail the same way (401, 403, 429).
bool fallback_allowed(std::string_view err);

}  // namespace ai
