#pragma once
// What the three family streams share: handing pieces out until a stop, reading values out of
// an event, assembling streamed tool calls, sending the request and the checks at the end.
// Internal to the streams; each helper is used on the stream's own thread only.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/chat_stream.hpp"
#include "ai/native_detail.hpp"
#include "ai/sse.hpp"

namespace ai::detail {

// Hands pieces to the caller's callback until the callback answers false or `stop` is
// requested; from then on it hands out nothing and every emit answers false.
class PieceSink {
 public:
  PieceSink(StreamCallback& callback, std::stop_token stop) : callback_(callback), stop_(std::move(stop)) {}

  bool emit(TokenKind kind, std::string_view text) {
    if (stopped_) return false;
    // A stop asked for between two pieces of one chunk must not let the next piece out.
    if (stop_.stop_requested() || !callback_(kind, text)) stopped_ = true;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  StreamCallback& callback_;
  std::stop_token stop_;
  bool stopped_ = false;
};

// Null-safe lookups into a parsed event, shared with the native rounds.
using native_detail::at;
using native_detail::member;
using native_detail::str;
using native_detail::uint_of;

// An event payload parsed as JSON; a discarded value when it is not JSON.
Json parse_event(std::string_view payload);

// A tool call assembled from streamed fragments.
struct PartialCall {
  uint64_t index = 0;
  std::string name;
  std::string args;
};
using Calls = std::vector<std::pair<std::string, Json>>;

// The named calls, in order. Blank arguments give {}; arguments that are not valid JSON give
// {kInvalidArgsKey: raw text}, so that the call is refused instead of run without them.
Calls finished_calls(const std::vector<PartialCall>& partial);

// Sends a JSON POST and hands each "data:" payload to `handler`. A stop through `stop` fails with
// kStreamStop; other failures are the reader's texts.
Result<void> send_and_read(const net::HttpClient& client, std::string url, std::vector<net::Header> headers,
                           const Json& body, const SseHandler& handler, const std::stop_token& stop);

// The end checks after a stream that was not stopped: appends the calls, then "流式无内容" for
// nothing at all, kMissingMarker without the completion marker, and the truncation notice when
// `finish_reason` means the output limit was reached.
Result<Answer> finish_answer(std::string reply, const Calls& calls, const TokenUsage& usage, bool completed,
                             std::string_view finish_reason);

}  // namespace ai::detail
