#include <gtest/gtest.h>

#include "ai/oneshot.hpp"
#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "fakes/fake_provider.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using nlohmann::json;

namespace {

struct OneShot : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  fakes::FakeProvider fake;

  void SetUp() override { fake.start(); }

  void use(const std::string& protocol, const std::string& key = "sk-test", std::string base = {}) {
    if (base.empty()) base = fake.base_url() + (protocol == "openai" || protocol == "Claude" ? "/v1" : "") + "//";
    ctx->ai_config.lock()->providers = {{"p1", "Fake", protocol, base, key, "m1", true}};
  }
  Result<ai::Answer> ask(std::vector<std::string> images = {}) {
    return ai::chat_with_images(*ctx, {ai::ChatMessage::system("sys"), ai::ChatMessage::user("hi")}, images);
  }
};

// A server that answers every POST with the given status and body.
struct OneshotCanned {
  fakes::FakeServer srv;
  explicit OneshotCanned(int status, std::string body) {
    for (const char* path : {"/v1/chat/completions", "/v1/messages"})
      srv.on("POST", path, [=](net::ServerRequest&) { return net::ServerResponse::text(body, status); });
    srv.start();
  }
};

}  // namespace

TEST_F(OneShot, EachFamilySendsItsRequestAndReadsTheAnswer) {
  fake.set_default(fakes::FakeReply::with_text("pong"));
  struct Case {
    std::string protocol, path, auth_header, auth_value;
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", "authorization", "Bearer sk-test"},
      {"claude", "/v1/messages", "x-api-key", "sk-test"},
      {"gemini", "/v1beta/models/m1:generateContent", "x-goog-api-key", "sk-test"},
      {"Claude", "/v1/chat/completions", "authorization", "Bearer sk-test"},  // served as openai
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    fake.clear_requests();
    use(c.protocol);
    auto r = ask();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "pong");
    EXPECT_EQ(r->usage.prompt_tokens, 11u);
    EXPECT_EQ(r->usage.completion_tokens, 7u);
    auto req = fake.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->header(c.auth_header), c.auth_value);
    json body = req->json();
    if (c.protocol == "claude") {
      EXPECT_EQ(req->header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(body["max_tokens"], 8192);
      EXPECT_EQ(body["system"][0]["text"], "sys");
    } else if (c.protocol == "gemini") {
      EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "sys");
      EXPECT_FALSE(body.contains("model"));
    } else {
      EXPECT_EQ(body["model"], "m1");
      EXPECT_FALSE(body.contains("max_tokens"));
    }
  }
}

TEST_F(OneShot, ToolCallsBecomeATextLine) {
  fake.set_default(fakes::FakeReply::with_tool("shell", {{"cmd", "ls"}}, "let me look"));
  for (std::string proto : {"openai", "claude", "gemini"}) {
    use(proto);
    auto r = ask();
    ASSERT_TRUE(r) << proto << ": " << r.error();
    EXPECT_EQ(r->text, "let me look\n[{\"params\":{\"cmd\":\"ls\"},\"tool\":\"shell\"}]") << proto;
  }
}

TEST_F(OneShot, TruncationNoticeOnlyOnTheOpenAiPath) {
  auto reply = fakes::FakeReply::with_text("partial");
  reply.finish_reason = "LENGTH";
  fake.set_default(reply);
  use("openai");
  auto r = ask();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "partial\n\n（回复因达到最大输出长度被截断，可回复“继续”）");
}

TEST_F(OneShot, ProviderChoiceErrors) {
  EXPECT_EQ(ask().error(), "未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个");
  ctx->ai_config.lock()->providers = {{"a", "有钥匙", "openai", "http://x", "k", "m", false},
                                      {"b", "无钥匙", "openai", "http://x", "", "m", true}};
  EXPECT_EQ(ask().error(), "提供方「无钥匙」未填写 API Key");
  use("openai", "k", "http://127.0.0.1:1");
  auto r = ask();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("请求失败: error sending request")) << r.error();
  EXPECT_TRUE(ai::is_transient_net_error(r.error()));
}

TEST_F(OneShot, ReplyErrors) {
  std::string zh_tail = std::string(399, 'x') + "中" + std::string(600, 'y');
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {429, std::string(1000, 'a'), "HTTP 429 Too Many Requests: " + std::string(400, 'a')},
      {500, zh_tail, "HTTP 500 Internal Server Error: " + std::string(399, 'x')},
      {200, "not json", "响应解析失败: "},
      {200, std::string(5000, '[') + std::string(5000, ']'), "响应解析失败: "},
      {200, R"({"error":{"message":"quota"}})", "上游返回错误: quota"},
      {200, R"({"error":{"code":1}})", "上游返回错误: 上游返回错误"},
      {200, R"({"choices":[{"message":{"content":""}}]})", "响应中缺少 content"},
      {200, R"({"choices":[{"message":{"content":null}}],"error":"text only"})", "响应中缺少 content"},
  };
  for (const auto& c : cases) {
    OneshotCanned srv(c.status, c.body);
    use("openai", "k", srv.srv.base_url() + "/v1");
    auto r = ask();
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  OneshotCanned claude(200, R"({"content":[]})");
  use("claude", "k", claude.srv.base_url());
  EXPECT_EQ(ask().error(), "响应中缺少 text");
}

TEST_F(OneShot, AnswersOfUnfamiliarShape) {
  struct Case {
    std::string protocol, body, text;
  };
  const Case cases[] = {
      {"openai", R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})", "ab"},
      {"openai", R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"t","arguments":"[1,2]"}},{"function":{"name":"u","arguments":"  "}},{"function":{"name":"v","arguments":{"k":1}}}]}}]})",
       R"([{"params":[1,2],"tool":"t"},{"params":{},"tool":"u"},{"params":{"k":1},"tool":"v"}])"},
      {"openai", R"({"choices":[{"message":{"content":"","tool_calls":[{"function":{"name":"t","arguments":"{bad"}}]}}]})",
       R"([{"params":{"__invalid_arguments":"{bad"},"tool":"t"}])"},
      {"claude", R"({"content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"x"},{"type":"text","text":"y"}]})", "xy"},
  };
  for (const auto& c : cases) {
    OneshotCanned srv(200, c.body);
    use(c.protocol, "k", srv.srv.base_url() + (c.protocol == "openai" ? "/v1" : ""));
    auto r = ask();
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(r->text, c.text);
  }
}

TEST(Fuzzy, SearchRules) {
  EXPECT_EQ(ai::fuzzy_text(json::parse(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"text":"no"}}},{"text":"later"}]}}]})")),
            "later");
  EXPECT_EQ(ai::fuzzy_text(json::parse(R"({"reasoning":"r","output":{"Text":"found"}})")), "found");
  EXPECT_EQ(ai::fuzzy_text(json::parse(R"({"text":"   "})")), std::nullopt);
  json deep = "leaf";
  for (int i = 0; i < 20; ++i) deep = json{{"content", deep}};
  EXPECT_EQ(ai::fuzzy_text(deep), std::nullopt);
  json shallow = "leaf";
  for (int i = 0; i < 5; ++i) shallow = json{{"content", shallow}};
  EXPECT_EQ(ai::fuzzy_text(shallow), "leaf");
}
