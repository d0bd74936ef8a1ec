#pragma once
// Streaming chat in the text tool protocol: one streamed request to the active provider, every
// answer, reasoning and media piece handed to the caller as it arrives, and the whole answer
// (native tool calls appended as one text-protocol line) returned with its token usage.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/convert.hpp"
#include "ai/oneshot.hpp"
#include "ai/records.hpp"
#include "ai/round.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace ai {

// One streamed chat with the active provider, the images attached to the last user message.
// On success the answer text begins with the non-thinking Text pieces in order. A failed stream
// is replaced by one request without streaming (its answer then goes to `on_piece` as one Text
// piece), but only while no non-empty Text piece has been handed out and never after a 401, 403
// or 429; otherwise the stream's own error is returned (text_round lists them). A stop through
// `on_piece` or `stop` fails with kStreamStop, closes the connection and hands out nothing more.
// The stream fails as timed out once nothing arrived for `idle`; it has no total deadline.
// `after_read`, when set, is called each time the pieces of one read of the stream have gone to
// `on_piece`, so that a caller can pass them on together.
Result<Answer> chat_stream_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<std::string>& images, StreamCallback on_piece,
                                       std::stop_token stop = {},
                                       std::chrono::milliseconds idle = kStreamIdleLimit,
                                       std::function<void()> after_read = {});
Result<Answer> chat_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, StreamCallback on_piece,
                           std::stop_token stop = {});

// Whether a stream that failed with `err` may be replaced by a request without streaming:
// not after a stop, not for a status that would fail the same way (401, 403, 429), and not when
// the server asked to wait before a retry (usage.hpp, mark_retry_after).
bool fallback_allowed(std::string_view err);

}  // namespace ai
