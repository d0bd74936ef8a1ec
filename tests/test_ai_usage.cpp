#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/sse.hpp"
#include "ai/usage.hpp"

using nlohmann::json;

namespace {
std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, bool> t(const ai::TokenUsage& u) {
  return {u.prompt_tokens, u.cache_read_tokens, u.cache_write_tokens, u.completion_tokens, u.cache_known};
}
}  // namespace

TEST(Usage, Readers) {
  using T = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, bool>;
  EXPECT_EQ(t(ai::usage_from_openai(json::parse(
                R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":80},"prompt_cache_hit_tokens":50}})"))),
            T(100, 80, 0, 20, true));
  EXPECT_EQ(t(ai::usage_from_openai(json::parse(
                R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":null},"prompt_cache_hit_tokens":50}})"))),
            T(100, 50, 0, 20, true));
  EXPECT_EQ(t(ai::usage_from_openai(json::parse(R"({"usage":{"prompt_tokens":"5","completion_tokens":1e2}})"))), T(0, 0, 0, 0, false));
  EXPECT_EQ(t(ai::usage_from_openai(json::parse(R"({"usage":{"prompt_tokens":-1,"completion_tokens":100.0}})"))), T(0, 0, 0, 0, false));
  for (const char* v : {R"({"usage":null})", "{}", "[1]"}) EXPECT_EQ(t(ai::usage_from_openai(json::parse(v))), T(0, 0, 0, 0, false));
  EXPECT_EQ(t(ai::usage_from_claude(json::parse(R"({"usage":{"input_tokens":5,"output_tokens":7,"cache_read_input_tokens":0}})"))),
            T(5, 0, 0, 7, true));
  EXPECT_EQ(t(ai::usage_from_claude(json::parse(R"({"usage":{"input_tokens":5,"cache_creation_input_tokens":3}})"))), T(5, 0, 3, 0, true));
  EXPECT_EQ(t(ai::usage_from_gemini(json::parse(R"({"usageMetadata":{"promptTokenCount":10,"totalTokenCount":15}})"))),
            T(10, 0, 0, 15, false));
  EXPECT_EQ(t(ai::usage_from_gemini(json::parse(
                R"({"usageMetadata":{"promptTokenCount":10,"totalTokenCount":15,"candidatesTokenCount":5,"cachedContentTokenCount":0}})"))),
            T(10, 0, 0, 5, true));
}

TEST(Usage, FinishReasons) {
  for (const char* w : {"length", "MAX_TOKENS", "Token_Limit", "length_limit", "max_token_limit", "MAX_OUTPUT_TOKENS",
                        "context_length_exceeded", "max_to\u212Aens"})
    EXPECT_TRUE(ai::finish_truncated(w)) << w;
  for (const char* w : {"stop", "", " length", "length ", "max_tokens2"}) EXPECT_FALSE(ai::finish_truncated(w)) << w;
}

TEST(Usage, TransientErrors) {
  struct Case {
    std::string text;
    bool transient;
  };
  const Case cases[] = {
      {"__QAV_STREAM_STOP__", false},
      {"  __QAV_STREAM_STOP__ ", false},
      {"__QAV_STREAM_STOP__ more", false},
      {std::string(ai::kMissingMarker), true},
      {"  [net-transient] HTTP 500 Internal Server Error: x", true},
      {"HTTP 504 Gateway Timeout: timed out", false},
      {"请求失败: error sending request for url (x): connection refused", true},
      {"流读取失败: error decoding response body: connection reset by peer", true},
      {"上游返回错误: timed out", false},
      {"流式无内容", false},
      {"Connection reset by peer", false},
      {"broken pipe", true},
      {"", false},
      {"something else", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::is_transient_net_error(c.text), c.transient) << c.text;
  EXPECT_EQ(ai::user_err("[net-transient]   msg  "), "msg  ");
  EXPECT_EQ(ai::user_err("[net-transient]"), "");
  for (const char* same : {" [net-transient] x", "a [net-transient]", "[NET-TRANSIENT] x"}) EXPECT_EQ(ai::user_err(same), same);
}

TEST(Sse, LineDraining) {
  std::string buf;
  EXPECT_EQ(ai::drain_complete_lines(buf, "a\n\nb"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(buf, "b");
  EXPECT_EQ(ai::drain_complete_lines(buf, "c\n"), (std::vector<std::string>{"bc"}));
  EXPECT_EQ(ai::drain_complete_lines(buf, "data: x\r"), (std::vector<std::string>{}));
  EXPECT_EQ(ai::drain_complete_lines(buf, "\r\n"), (std::vector<std::string>{"data: x"}));
  // A character split across chunks is decoded whole; invalid bytes are replaced.
  std::string zh = "data: 中\n";
  EXPECT_TRUE(ai::drain_complete_lines(buf, zh.substr(0, 7)).empty());
  EXPECT_EQ(ai::drain_complete_lines(buf, zh.substr(7)), (std::vector<std::string>{"data: 中"}));
  EXPECT_EQ(ai::drain_complete_lines(buf, "data:\xff\n"), (std::vector<std::string>{"data:\uFFFD"}));
  EXPECT_EQ(ai::sse_payload("data:\t x \t"), "x");
  EXPECT_EQ(ai::sse_payload("data:"), "");
  EXPECT_EQ(ai::sse_payload("Data: x"), std::nullopt);
  EXPECT_EQ(ai::sse_payload("event: x"), std::nullopt);
}

TEST(Sse, HttpErrorCutsTheBody) {
  EXPECT_EQ(ai::http_error(429, std::string(1000, 'a')), "HTTP 429 Too Many Requests: " + std::string(400, 'a') + "…");
  EXPECT_EQ(ai::http_error(404, std::string(400, 'b')), "HTTP 404 Not Found: " + std::string(400, 'b'));
  std::string body = std::string(399, 'x') + "中" + std::string(100, 'y');
  EXPECT_EQ(ai::http_error(500, body), "HTTP 500 Internal Server Error: " + std::string(399, 'x') + "…");
  EXPECT_EQ(ai::http_error(599, ""), "HTTP 599 <unknown status code>: ");
}
