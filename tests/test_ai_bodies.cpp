#include <gtest/gtest.h>
#include <fstream>

#include "ai/bodies.hpp"
#include "ai/chat_stream.hpp"
#include "ai/native_round.hpp"
#include "ai/params.hpp"
#include "config/config.hpp"
#include "registry/tool_store.hpp"
#include "fakes/fake_server.hpp"
#include "test_paths.hpp"
#include "ai/settings_store.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using nlohmann::json;

namespace {

ai::ChatMessage user_q() {
  ai::ChatMessage m;
  m.role = "user";
  m.content = "q";
  return m;
}

ai::Provider body_provider() { return {"p", "n", "openai", "http://x", "k", "m1", true}; }

registry::ToolDef switchable_tool(const std::string& name, bool enabled) {
  registry::ToolDef t;
  t.id = "tool-" + name;
  t.name = name;
  t.description = "own " + name;
  t.parameters = {{"type", "object"}};
  t.kind = registry::kind::Script{"return 1"};
  t.enabled = enabled;
  return t;
}

std::vector<std::string> names(const std::vector<json>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d["name"]);
  return out;
}

// The request body of a native round.
json native_body(ai::Protocol protocol, const std::vector<ai::ChatMessage>& msgs,
                 const std::vector<ai::ToolExchange>& exchanges, const std::vector<json>& defs, const ai::AiConfig& cfg) {
  ai::Provider p = body_provider();
  return json::parse(ai::build_request({.protocol = protocol, .provider = p, .cfg = cfg, .msgs = msgs,
                                        .tools = ai::NativeTools{defs, exchanges}})
                         .body);
}

ai::ToolExchange exchange(int calls, int results) {
  ai::ToolExchange ex;
  for (int i = 0; i < calls; ++i) ex.calls.push_back({fmt::format("c{}", i), "shell", json{{"cmd", "ls"}}, std::nullopt});
  for (int i = 0; i < results; ++i) ex.results.push_back({json("out"), i % 2 == 0});
  return ex;
}

// The recorded requests of tests/fixtures/provider_requests.txt by family, in the order sent.
// Each is a block after a line "### {family} {n}": the request line, the headers that matter,
// then the body.
std::map<std::string, std::vector<std::string>> golden_requests() {
  std::ifstream in(std::string(QAV_SOURCE_DIR) + "/tests/fixtures/provider_requests.txt");
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("### ")) {
      current = &out[line.substr(4, line.find(' ', 4) - 4)];
      current->emplace_back();
    } else if (current) {
      if (!current->back().empty()) current->back() += "\n";
      current->back() += line;
    }
  }
  return out;
}

}  // namespace

TEST(Bodies, ToolDefinitionsFollowSwitchesAndFixedTools) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->tools.set({switchable_tool("memory", false), switchable_tool("screen", true), switchable_tool("a", false)});
  EXPECT_EQ(names(ai::native_tool_defs(*ctx)), (std::vector<std::string>{"run_script", "add_memory", "memory"}));
  ctx->config.lock()->tool_screen = true;
  ctx->tools.lock()->at(0).enabled = true;
  auto defs = ai::native_tool_defs(*ctx);
  EXPECT_EQ(names(defs), (std::vector<std::string>{"memory", "screen", "run_script", "add_memory"}));
  EXPECT_EQ(defs[0]["description"], "own memory");
}

TEST(Bodies, ExchangesRenderPerProtocol) {
  std::vector<ai::ChatMessage> msgs = {user_q()};
  auto defs = ai::fixed_tool_defs();
  std::vector<ai::ToolExchange> exs = {exchange(2, 2), exchange(1, 1)};
  ai::AiConfig cfg;
  auto o = native_body(ai::Protocol::OpenAI, msgs, exs, defs, cfg);
  std::vector<std::string> roles;
  for (const auto& m : o["messages"]) roles.push_back(m["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant", "tool"}));
  EXPECT_EQ(o["messages"][1]["tool_calls"][0]["function"]["arguments"], R"({"cmd":"ls"})");
  EXPECT_EQ(o["messages"][3]["content"],
            "工具执行失败: \"out\"\n请修正参数或改用其它工具后重新发起调用；不要把调用写成正文。");
  EXPECT_EQ(o["tool_choice"], "auto");
  EXPECT_FALSE(o.contains("max_tokens"));
  auto c = native_body(ai::Protocol::Claude, msgs, exs, defs, cfg);
  EXPECT_EQ(c["messages"].size(), 5u);
  EXPECT_EQ(c["messages"][1]["content"][0]["input"], json({{"cmd", "ls"}}));
  EXPECT_EQ(c["messages"][2]["content"][1]["is_error"], true);
  EXPECT_EQ(c["messages"][2]["content"][1]["content"], "\"out\"");
  EXPECT_EQ(c["max_tokens"], 8192);
  EXPECT_EQ(c["tools"][0]["input_schema"]["required"], json({"runtime", "code"}));
  EXPECT_EQ(c["messages"][4]["content"].back()["cache_control"], json({{"type", "ephemeral"}}));
  auto g = native_body(ai::Protocol::Gemini, msgs, exs, defs, cfg);
  EXPECT_EQ(g["contents"][1]["role"], "model");
  EXPECT_EQ(g["contents"][2]["parts"][1]["functionResponse"]["response"], json({{"ok", false}, {"result", "out"}}));
  EXPECT_FALSE(g.contains("model"));
  EXPECT_FALSE(g.contains("generationConfig"));
  EXPECT_FALSE(g.contains("systemInstruction"));
}

TEST(Bodies, UnansweredCallsArePaddedAndEmptyExchangesLeftOut) {
  std::vector<ai::ChatMessage> msgs = {user_q()};
  std::vector<ai::ToolExchange> exs = {exchange(3, 2), exchange(0, 0)};
  auto defs = ai::fixed_tool_defs();
  auto o = native_body(ai::Protocol::OpenAI, msgs, exs, defs, {});
  EXPECT_EQ(o["messages"].size(), 5u);  // user, assistant, three tool answers
  EXPECT_EQ(o["messages"][4]["tool_call_id"], "c2");
  auto c = native_body(ai::Protocol::Claude, msgs, exs, defs, {});
  EXPECT_EQ(c["messages"][2]["content"].size(), 3u);
  EXPECT_EQ(c["messages"][2]["content"][2]["is_error"], true);
  auto g = native_body(ai::Protocol::Gemini, msgs, exs, defs, {});
  EXPECT_EQ(g["contents"].size(), 3u);
}

TEST(Bodies, InvalidArgumentsAreEchoedButNeverInvented) {
  ai::ToolExchange ex;
  ex.calls.push_back({"c", "shell", json::object(), std::string("{\"cmd\": \"ls")});
  ex.results.push_back({json("arguments were not valid JSON"), false});
  auto o = native_body(ai::Protocol::OpenAI, {user_q()}, {ex}, ai::fixed_tool_defs(), {});
  EXPECT_EQ(o["messages"][1]["tool_calls"][0]["function"]["arguments"], "{\"cmd\": \"ls");
}

TEST(Params, PerProtocol) {
  ai::AiConfig cfg;
  cfg.temperature = 0.8;
  cfg.reasoning_effort = "low";
  json c = {{"max_tokens", 8192}};
  ai::apply_params("claude", c, cfg);
  EXPECT_FALSE(c.contains("temperature"));
  EXPECT_EQ(c["max_tokens"], 8192);
  EXPECT_EQ(c["thinking"], json({{"type", "enabled"}, {"budget_tokens", 2048}}));
  cfg.reasoning_effort = "High";  // not exactly "high": the middle budgets
  json c2 = {{"max_tokens", 32000}};
  ai::apply_params("claude", c2, cfg);
  EXPECT_EQ(c2["thinking"]["budget_tokens"], 8192);
  EXPECT_EQ(c2["max_tokens"], 32000);
  cfg.reasoning_effort = "high";
  json c3 = {{"max_tokens", 8192}};
  ai::apply_params("claude", c3, cfg);
  EXPECT_EQ(c3["max_tokens"], 20480);
  cfg.reasoning_effort = "";
  json c4 = json::object();
  ai::apply_params("claude", c4, cfg);
  EXPECT_DOUBLE_EQ(c4["temperature"].get<double>(), 0.4);
  json g = json::object();
  ai::apply_params("gemini", g, ai::AiConfig{});
  EXPECT_FALSE(g.contains("generationConfig"));
  json g2 = json::object();
  ai::AiConfig t1;
  t1.temperature = 1.0;
  ai::apply_params("gemini", g2, t1);
  EXPECT_EQ(g2["generationConfig"], json({{"temperature", 1.0}}));
  json o = json::object();
  ai::AiConfig hi;
  hi.reasoning_effort = "high";
  ai::apply_params("openai", o, hi);
  EXPECT_EQ(o, json({{"reasoning_effort", "high"}}));
  json other = json::object();
  ai::apply_params("mistral", other, cfg);
  EXPECT_TRUE(other.empty());
}

TEST(Params, LoopbackBypassesProxies) {
  for (const char* u : {" http://127.0.0.1:8080/v1 ", "http://localhost:11434", "http://user@localhost/x", "https://[::1]:9/"})
    EXPECT_TRUE(ai::is_loopback_base(u)) << u;
  for (const char* u : {"HTTP://localhost", "localhost:80", "http://localhost.example.com", "http://127.0.0.10/"})
    EXPECT_FALSE(ai::is_loopback_base(u)) << u;
}

TEST(Bodies, CallsAsText) {
  std::string t = "answer";
  ai::append_calls_as_text(t, {{"shell", json{{"cmd", "ls"}}}});
  EXPECT_EQ(t, "answer\n[{\"params\":{\"cmd\":\"ls\"},\"tool\":\"shell\"}]");
  std::string e;
  ai::append_calls_as_text(e, {{"x", json::object()}});
  EXPECT_EQ(e, "[{\"params\":{},\"tool\":\"x\"}]");
  std::string nl = "a\n";
  ai::append_calls_as_text(nl, {{"x", 1}});
  EXPECT_EQ(nl, "a\n[{\"params\":1,\"tool\":\"x\"}]");
  std::string same = "a";
  ai::append_calls_as_text(same, {});
  EXPECT_EQ(same, "a");
}

// Every request each family sends (text protocol and native, whole and streamed), byte for byte.
// The server answers 404, so each streamed request is followed by its request without streaming.
TEST(Requests, EachFamilySendsTheSameBytes) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->tools.set({});
  fakes::FakeServer srv;
  srv.start();
  {
    auto cfg = ctx->ai_config.lock();
    cfg->temperature = 0.7;
    cfg->reasoning_effort = "high";
    cfg->max_output_tokens = 4000;
  }
  std::vector<ai::ChatMessage> msgs = {ai::ChatMessage::system("static part\n<<<QAV_DYNAMIC_SEGMENT>>>\ndynamic part"),
                                       ai::ChatMessage::assistant("earlier answer"), ai::ChatMessage::user("look at this")};
  std::vector<std::string> images = {"data:image/jpeg;base64,/9j/AA==", "iVBORw0KGgo="};
  ai::ToolExchange ex{{{"call_1", "shell", {{"cmd", "ls"}}, std::nullopt}, {"call_2", "read", json::object(), "{bad"}},
                      {{json("a.txt"), true}, {json({{"error", "no"}}), false}}};
  auto recorded = golden_requests();
  ASSERT_EQ(recorded.size(), 3u);
  for (const auto& [proto, golden] : recorded) {
    SCOPED_TRACE(proto);
    srv.clear_requests();
    ctx->ai_config.lock()->providers = {{"p", "P", proto, srv.base_url() + "//", "sk-1", "m-1", true}};
    (void)ai::chat_stream_with_images(*ctx, msgs, images, [](ai::TokenKind, std::string_view) { return true; });
    (void)ai::chat_native_round_stream(*ctx, msgs, images, {ex}, nullptr);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), golden.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      std::string got = reqs[i].method + " " + reqs[i].target + "\n";
      for (const char* h : {"content-type", "authorization", "x-api-key", "anthropic-version", "x-goog-api-key"})
        if (reqs[i].headers.has(h)) got += std::string(h) + ": " + reqs[i].header(h) + "\n";
      got += reqs[i].body;
      EXPECT_EQ(got, golden[i]) << "request " << i;
    }
  }
}
