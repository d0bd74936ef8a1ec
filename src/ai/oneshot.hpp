#pragma once
// Chat in the text tool protocol: one-shot chat (one request, the whole answer as text, native
// tool calls appended as one text-protocol line), the round that every text-protocol request
// runs, and the reply readers that the native rounds share.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ai/records.hpp"
#include "ai/round.hpp"
#include "ai/usage.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace ai {

inline constexpr std::string_view kTruncationNotice = "（回复因达到最大输出长度被截断，可回复“继续”）";

struct Answer {
  std::string text;
  TokenUsage usage;
};

Result<std::string> chat(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, std::stop_token stop = {});
Result<Answer> chat_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                const std::vector<std::string>& images, std::stop_token stop = {});

// One text-protocol round with the provider of `in` (in.tools is not read): the request read
// whole, the family's one-shot chat, or, with in.stream, streamed without any fallback, pieces
// to in.on_piece. The streamed round fails with the reader's "请求失败: {}", "HTTP {}: {}" or
// "流读取失败: {}", with kStreamStop after a stop, with "流式无内容" when neither answer text nor a
// tool call arrived, and (OpenAI-compatible only) with "上游返回错误: {}" for an error object in
// the stream. A stream that ends before its completion marker (OpenAI "[DONE]", Anthropic
// "message_stop", Gemini a finish reason) fails with kMissingMarker. An answer cut at the output
// limit ends with kTruncationNotice (read whole: OpenAI-compatible only).
Result<Answer> text_round(const net::HttpClient& client, const RoundInput& in);

// A reply read whole: its status and body. A body that cannot be read after the head arrived
// counts as empty; the error is the client's own text when no head arrived (or on a stop).
struct RawReply {
  int status = 0;
  std::string body;
  std::optional<std::chrono::milliseconds> retry_after;  // of a 429 or 503 answer (sse.hpp)
};
Result<RawReply> send_lenient(const net::HttpClient& client, net::Request req, std::stop_token stop = {});

// The JSON of a reply with `status` and `body`: "HTTP {}: {}" for a status outside 200-299 (body
// cut to 400 bytes, nothing appended), "响应解析失败: {}", "上游返回错误: {}".
Result<Json> read_json_resp(int status, std::string_view body);

// The answer text found anywhere in a reply of unfamiliar shape; nothing when blank.
std::optional<std::string> fuzzy_text(const Json& v);
std::optional<std::string> fuzzy_walk(const Json& v, int depth);

// Parses a tool call's argument text: blank gives {}, invalid JSON gives nullopt.
std::optional<Json> parse_arguments(std::string_view text);

// The base URL without its trailing slashes.
std::string trim_base(std::string_view base_url);

}  // namespace ai
