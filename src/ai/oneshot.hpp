#pragma once
// One-shot chat in the text tool protocol: one non-streaming request, the whole answer as text
// (native tool calls appended as one text-protocol line).
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ai/records.hpp"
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

Result<Answer> chat_openai(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                           const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                           std::stop_token stop = {});
Result<Answer> chat_claude(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                           const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                           std::stop_token stop = {});
Result<Answer> chat_gemini(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                           const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                           std::stop_token stop = {});

// Sends a JSON POST and reads the reply as JSON: "请求失败: {}" when no answer arrived,
// "HTTP {}: {}" for a status outside 200-299 (body cut to 400 bytes, nothing appended),
// "响应解析失败: {}", "上游返回错误: {}".
Result<Json> post_json(const net::HttpClient& client, const std::string& url, std::vector<net::Header> headers,
                       const Json& body, std::stop_token stop = {});

// A reply read whole: its status and body. A body that cannot be read after the head arrived
// counts as empty; the error is the client's own text when no head arrived (or on a stop).
struct RawReply {
  int status = 0;
  std::string body;
};
Result<RawReply> send_lenient(const net::HttpClient& client, const net::Request& req, std::stop_token stop = {});

// The reply of a status and body, by the rules of post_json.
Result<Json> read_json_resp(int status, std::string_view body);

// The answer text found anywhere in a reply of unfamiliar shape; nothing when blank.
std::optional<std::string> fuzzy_text(const Json& v);
std::optional<std::string> fuzzy_walk(const Json& v, int depth);

// Parses a tool call's argument text: blank gives {}, invalid JSON gives nullopt.
std::optional<Json> parse_arguments(std::string_view text);

// The base URL without its trailing slashes.
std::string trim_base(std::string_view base_url);

}  // namespace ai
