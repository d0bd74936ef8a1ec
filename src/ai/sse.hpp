#pragma once
// Server-sent event framing: the one reader of every streamed answer in the program.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace ai {

// The longest line the reader holds; a body that never ends its line fails instead of growing.
inline constexpr size_t kMaxSseLine = 64u << 20;

// Appends `chunk` to `buffer` and takes out every complete line (ended by a line feed), decoded
// as UTF-8 with replacement and trimmed of white space at both ends. The unfinished last line
// stays in the buffer.
std::vector<std::string> drain_complete_lines(std::string& buffer, std::string_view chunk);

// The payload of a "data:" line (trimmed), or nullopt for any other line.
std::optional<std::string_view> sse_payload(std::string_view line);

// What a failed read saw of the answer: its status (0 when none arrived) and, for a status
// outside 200-299, the whole body.
struct SseFailure {
  int status = 0;
  std::string body;
  // A 429 or 503 answer's "Retry-After" (parse_retry_after), when it had one.
  std::optional<std::chrono::milliseconds> retry_after;
};

// The wait that a 429 or 503 answer asked for; nullopt for other answers.
std::optional<std::chrono::milliseconds> retry_after_of_head(const net::Response& head);

// Sends `req` and reads the streamed answer. A request that gets no answer fails with
// "请求失败: {}"; a status outside 200-299 with "HTTP {status line}: {body cut to 400 bytes}";
// otherwise each "data:" payload goes to `handler`, which answers true to go on and false to
// stop (a success). A body that fails mid-way gives "流读取失败: {}"; a stop through `stop`
// gives net::kCancelled.
// `after_read`, when set, is called once the payloads of one read of the body have gone to
// `handler` (a caller that forwards them can send them on together).
using SseHandler = std::function<bool(std::string_view payload)>;
Result<void> read_sse(const net::HttpClient& client, net::Request req, SseHandler handler,
                      std::stop_token stop = {}, SseFailure* failed = nullptr,
                      const std::function<void()>& after_read = {});

// "HTTP {status line}: {body cut to 400 bytes with …}" for a non-success answer.
std::string http_error(int status, std::string_view body);

}  // namespace ai
