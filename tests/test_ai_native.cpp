// Native tool-calling rounds, streamed and not, and the interruptible round
// against the fake provider and small canned servers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kNativeNotice = "\n\n（回复因达到最大输出长度被截断，可回复“继续”）";
const std::vector<std::string> kFamilies = {"openai", "claude", "gemini"};

// What a streaming caller received.
struct Received {
  std::mutex mu;
  std::vector<std::pair<ai::NativeEvent::Kind, std::string>> events;
  std::string text, reasoning;

  ai::NativeCallback callback() {
    return [this](ai::NativeEvent ev) {
      std::lock_guard lock(mu);
      events.emplace_back(ev.kind, std::string(ev.piece));
      (ev.kind == ai::NativeEvent::Kind::Text ? text : reasoning) += ev.piece;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

struct Native : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  fakes::FakeProvider fake;
  std::vector<ai::ChatMessage> msgs = {ai::ChatMessage::system("sys"), ai::ChatMessage::user("hi")};

  void SetUp() override { fake.start(); }

  static std::string base_for(const std::string& protocol, const std::string& root) {
    return root + (protocol == "claude" || protocol == "gemini" ? "" : "/v1");
  }
  void use(const std::string& protocol, std::string base = {}, const std::string& key = "sk-test") {
    if (base.empty()) base = base_for(protocol, fake.base_url());
    ctx->ai_config.lock()->providers = {{"p1", "Fake", protocol, base, key, "m1", true}};
  }
  ai::NativeResult round(std::vector<ai::ToolExchange> exchanges = {}) {
    return ai::chat_native_round(*ctx, msgs, {}, exchanges);
  }
  ai::NativeResult stream(Received& got, std::stop_token stop = {}) {
    return ai::chat_native_round_stream(*ctx, msgs, {}, {}, got.callback(), stop);
  }
  // The active provider's streamed round alone, without the entry point's fallback.
  ai::NativeResult direct_stream(ai::StreamCallback sink) {
    auto client = net::HttpClient::build().value();
    auto p = ctx->ai_config.get().providers[0];
    ai::AiConfig cfg;
    return ai::native_round(client, {.protocol = ai::protocol_of(p), .provider = p, .cfg = cfg, .msgs = msgs,
                                     .tools = ai::NativeTools{}, .stream = true, .on_piece = std::move(sink)});
  }
};

fakes::FakeReply full_reply() {
  fakes::FakeReply r;
  r.text = "I will list the files now.";
  r.reasoning = "The user wants a listing; a shell call does it.";
  r.tool_calls.push_back({"", "shell", {{"cmd", "ls -la"}, {"cwd", "/tmp"}}, {}});
  r.tool_calls.push_back({"", "read_file", {{"path", "a.txt"}}, {}});
  r.usage.cached_tokens = 5;
  return r;
}

void expect_full_round(const std::string& proto, const ai::NativeRound& r) {
  SCOPED_TRACE(proto);
  EXPECT_EQ(r.text, "I will list the files now.");
  EXPECT_EQ(r.reasoning, "The user wants a listing; a shell call does it.");
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].name, "shell");
  EXPECT_EQ(r.calls[0].arguments, json({{"cmd", "ls -la"}, {"cwd", "/tmp"}}));
  EXPECT_EQ(r.calls[1].name, "read_file");
  EXPECT_EQ(r.calls[1].arguments, json({{"path", "a.txt"}}));
  EXPECT_FALSE(r.calls[0].invalid_arguments);
  if (proto == "openai") {
    EXPECT_TRUE(r.calls[0].id.starts_with("call_fake")) << r.calls[0].id;
    EXPECT_TRUE(r.calls[1].id.ends_with("_1")) << r.calls[1].id;
  } else if (proto == "claude") {
    EXPECT_TRUE(r.calls[0].id.starts_with("toolu_fake")) << r.calls[0].id;
  } else {
    EXPECT_EQ(r.calls[0].id, "gemini-0");
    EXPECT_EQ(r.calls[1].id, "gemini-1");
  }
  EXPECT_EQ(r.usage.prompt_tokens, 11u);
  EXPECT_EQ(r.usage.completion_tokens, 7u);
  EXPECT_EQ(r.usage.cache_read_tokens, 5u);
  EXPECT_TRUE(r.usage.cache_known);
  EXPECT_FALSE(r.truncated);
}

// A server that answers every POST with `status`, `body` and `type`, recording nothing else.
struct NativeCanned {
  fakes::FakeServer srv;
  NativeCanned(int status, std::string body, std::string type = "application/json") {
    for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1beta/models/{model}"})
      srv.on("POST", path, [=](net::ServerRequest&) {
        net::ServerResponse r = net::ServerResponse::text(body, status);
        r.headers.set("content-type", type);
        return r;
      });
    srv.start();
  }
};

std::string native_sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

}  // namespace

// ---- Non-streamed rounds ---------------------------------------------------------------------

TEST_F(Native, EachFamilyRoundTripsTextReasoningAndCalls) {
  fake.set_default(full_reply());
  struct Case {
    std::string protocol, path, auth_header, auth_value;
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", "authorization", "Bearer sk-test"},
      {"claude", "/v1/messages", "x-api-key", "sk-test"},
      {"gemini", "/v1beta/models/m1:generateContent", "x-goog-api-key", "sk-test"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    use(c.protocol);
    auto r = round();
    ASSERT_TRUE(r) << c.protocol << ": " << r.error().debug();
    expect_full_round(c.protocol, *r);
    auto req = fake.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->header(c.auth_header), c.auth_value);
    json body = req->json();
    EXPECT_FALSE(body.contains("stream"));
    if (c.protocol == "claude") {
      EXPECT_EQ(req->header("anthropic-version"), "2023-06-01");
      EXPECT_TRUE(body["tools"].is_array());
    } else if (c.protocol == "gemini") {
      EXPECT_TRUE(body["tools"][0]["functionDeclarations"].is_array());
    } else {
      EXPECT_EQ(body["tool_choice"], "auto");
      EXPECT_TRUE(body["tools"].is_array());
    }
  }
}

TEST_F(Native, ExchangesOfEarlierRoundsAreSentBack) {
  fake.set_default(fakes::FakeReply::with_text("done"));
  ai::ToolExchange ex{{{"call_1", "shell", {{"cmd", "ls"}}, std::nullopt}}, {{json("a.txt"), true}}};
  use("openai");
  ASSERT_TRUE(round({ex}));
  json body = fake.last_request()->json();
  auto& m = body["messages"];
  EXPECT_EQ(m[m.size() - 2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(m.back()["role"], "tool");
  EXPECT_EQ(m.back()["tool_call_id"], "call_1");
}

TEST_F(Native, LegacyFunctionCallAndInvalidArguments) {
  auto legacy = fakes::FakeReply::with_tool("shell", {{"cmd", "pwd"}});
  legacy.legacy_function_call = true;
  fake.push(legacy);
  use("openai");
  auto r = round();
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->calls.size(), 1u);
  EXPECT_EQ(r->calls[0].id, "legacy-fc");
  EXPECT_EQ(r->calls[0].arguments, json({{"cmd", "pwd"}}));

  // Arguments that are not JSON mark the call invalid instead of running it with {}.
  fakes::FakeReply bad = fakes::FakeReply::with_tool("shell", {});
  bad.tool_calls[0].fragments = {"{\"cmd\": \"ls", "\""};  // cut short by the model
  fake.push(bad);
  r = round();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->calls.size(), 1u);
  EXPECT_EQ(r->calls[0].invalid_arguments, "{\"cmd\": \"ls\"");
  EXPECT_EQ(r->calls[0].arguments, json::object());

  bad.tool_calls[0].fragments = {"  "};  // blank arguments are no arguments
  fake.push(bad);
  r = round();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->calls[0].invalid_arguments);
  EXPECT_EQ(r->calls[0].arguments, json::object());
}

TEST_F(Native, TruncationNoticeInEveryFamily) {
  const std::map<std::string, std::string> reasons = {
      {"openai", "length"}, {"claude", "max_tokens"}, {"gemini", "MAX_TOKENS"}};
  for (const auto& [proto, reason] : reasons) {
    auto reply = fakes::FakeReply::with_text("partial");
    reply.finish_reason = reason;
    fake.set_default(reply);
    use(proto);
    auto r = round();
    ASSERT_TRUE(r) << proto;
    EXPECT_EQ(r->text, "partial" + kNativeNotice) << proto;
    EXPECT_TRUE(r->truncated) << proto;
    Received got;
    auto s = stream(got);
    ASSERT_TRUE(s) << proto << ": " << s.error().debug();
    EXPECT_EQ(s->text, "partial" + kNativeNotice) << proto;
    EXPECT_TRUE(s->truncated) << proto;
    EXPECT_EQ(got.text, "partial") << proto;  // the notice is no delta
  }
}

TEST_F(Native, ProviderChoiceErrors) {
  Received got;
  EXPECT_EQ(round().error(), ai::NativeErr::other("未配置任何 AI 提供方"));
  EXPECT_EQ(stream(got).error(), ai::NativeErr::other("未配置任何 AI 提供方"));
  ctx->ai_config.lock()->providers = {{"a", "无钥匙", "openai", "http://x", "", "m", false},
                                      {"b", "有钥匙", "openai", "http://x", "k", "m", false}};
  EXPECT_EQ(round().error(), ai::NativeErr::other("提供方「无钥匙」未填写 API Key"));
  EXPECT_EQ(stream(got).error(), ai::NativeErr::other("提供方「无钥匙」未填写 API Key"));

  // A key of one blank counts as given; a base with several slashes loses them all.
  fake.set_default(fakes::FakeReply::with_text("ok"));
  fake.set_require_auth(false);
  use("openai", fake.base_url() + "/v1///", " ");
  auto r = round();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(fake.last_request()->header("authorization").starts_with("Bearer"));
  EXPECT_EQ(fake.last_request()->target, "/v1/chat/completions");
  fake.set_require_auth(true);

  use("openai", "http://127.0.0.1:1");
  auto down = round();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("请求失败: ")) << down.error().message;
  EXPECT_EQ(got.count(), 0u);
}

TEST_F(Native, ErrorReplies) {
  std::string zh_tail = std::string(399, 'x') + "中" + std::string(600, 'y');
  struct Case {
    int status;
    std::string body;
    ai::NativeErr::Kind kind;
    std::string message;  // prefix when the status is 200
  };
  using K = ai::NativeErr::Kind;
  const Case cases[] = {
      {400, R"({"error":{"message":"Function Calling is not supported by this model"}})", K::Unsupported,
       R"(HTTP 400 Bad Request: {"error":{"message":"Function Calling is not supported by this model"}})"},
      {422, "TOOLS unsupported", K::Unsupported, "HTTP 422 Unprocessable Entity: TOOLS unsupported"},
      {400, "bad json SCHEMA", K::Unsupported, "HTTP 400 Bad Request: bad json SCHEMA"},
      {401, R"({"error":{"message":"invalid api key"}})", K::Other,
       R"(HTTP 401 Unauthorized: {"error":{"message":"invalid api key"}})"},
      {500, "tool machinery exploded", K::Other, "HTTP 500 Internal Server Error: tool machinery exploded"},
      {503, "function schema tool", K::Other, "HTTP 503 Service Unavailable: function schema tool"},
      {400, std::string(1000, 'a') + "tool", K::Unsupported, "HTTP 400 Bad Request: " + std::string(400, 'a') + "…"},
      {429, std::string(400, 'b'), K::Other, "HTTP 429 Too Many Requests: " + std::string(400, 'b')},
      {500, zh_tail, K::Other, "HTTP 500 Internal Server Error: " + std::string(399, 'x') + "…"},
      {200, "not json", K::Other, "响应解析失败: "},
      {200, "{\"choices\":" + std::string(5000, '[') + std::string(5000, ']') + "}", K::Other, "响应解析失败: "},
      {200, R"({"error":{"message":"quota"}})", K::Other, "上游返回错误: quota"},
      {200, R"({"error":{"code":1}})", K::Other, "上游返回错误: 上游返回错误"},
  };
  for (const auto& c : cases) {
    NativeCanned srv(c.status, c.body);
    for (const auto& proto : kFamilies) {
      SCOPED_TRACE(proto + " " + std::to_string(c.status) + " " + c.body.substr(0, 40));
      use(proto, base_for(proto, srv.srv.base_url()));
      auto r = round();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      if (c.status == 200)
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
      else
        EXPECT_EQ(r.error().message, c.message);
      EXPECT_FALSE(ai::is_transient_net_error(r.error().message));
      if (c.status == 200) continue;
      // The stream reads the error reply by the same rules; Unsupported never falls back.
      size_t before = srv.srv.request_count();
      Received got;
      auto s = stream(got);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), r.error());
      EXPECT_EQ(srv.srv.request_count() - before, c.kind == K::Unsupported ? 1u : 2u);
      EXPECT_EQ(got.count(), 0u);
    }
  }
  // An "error" member that is no object does not count.
  NativeCanned text_error(200, R"({"choices":[{"message":{"content":"fine"}}],"error":"ignored"})");
  use("openai", text_error.srv.base_url() + "/v1");
  auto r = round();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->text, "fine");
}

TEST_F(Native, RepliesOfUnusualShape) {
  struct Case {
    std::string protocol, body;
    std::function<void(const ai::NativeRound&)> check;
  };
  const Case cases[] = {
      {"openai",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"t","arguments":"[1,2]"}},{"function":{"name":"","arguments":"{}"}},{"id":"x","function":{"name":"v","arguments":{"k":1}}},{"function":{"name":"w","arguments":""}}],"function_call":{"name":"ignored"}}}]})",
       [](const ai::NativeRound& r) {
         ASSERT_EQ(r.calls.size(), 3u);
         EXPECT_EQ(r.calls[0].arguments, json::parse("[1,2]"));
         EXPECT_EQ(r.calls[0].id, "");
         EXPECT_EQ(r.calls[1].id, "x");
         EXPECT_EQ(r.calls[1].arguments, json({{"k", 1}}));
         EXPECT_EQ(r.calls[2].arguments, json::object());
       }},
      {"openai", R"({"choices":[{"message":{"content":"","reasoning_content":null,"reasoning":"r"},"finish_reason":"length"}]})",
       [](const ai::NativeRound& r) {
         EXPECT_EQ(r.text, kNativeNotice);
         EXPECT_EQ(r.reasoning, "");
       }},
      {"openai", R"({"choices":[{"message":{"reasoning":"only thinking"}}],"output":{"text":"found"}})",
       [](const ai::NativeRound& r) {
         EXPECT_EQ(r.reasoning, "only thinking");
         EXPECT_EQ(r.text, "found");
       }},
      {"claude",
       R"({"content":[{"type":"thinking","thinking":"a"},{"type":"text","text":"x"},{"type":"tool_use","id":"t1","name":"n"},{"type":"tool_use","name":"m","input":null},{"type":"tool_use","input":{}},{"type":"text","text":"y"}]})",
       [](const ai::NativeRound& r) {
         EXPECT_EQ(r.text, "xy");
         EXPECT_EQ(r.reasoning, "a");
         ASSERT_EQ(r.calls.size(), 2u);
         EXPECT_EQ(r.calls[0].id, "t1");
         EXPECT_EQ(r.calls[0].arguments, json::object());
         EXPECT_EQ(r.calls[1].id, "");
         EXPECT_TRUE(r.calls[1].arguments.is_null());
       }},
      {"gemini",
       R"({"candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"name":"A"}},{"functionCall":{"args":{}}},{"text":"th","thought":true,"functionCall":{"name":"B","args":{"q":1}}}]}}]})",
       [](const ai::NativeRound& r) {
         EXPECT_EQ(r.text, "t");
         EXPECT_EQ(r.reasoning, "th");
         ASSERT_EQ(r.calls.size(), 2u);
         EXPECT_EQ(r.calls[0].id, "gemini-0");
         EXPECT_EQ(r.calls[0].name, "A");
         EXPECT_EQ(r.calls[1].id, "gemini-1");
         EXPECT_EQ(r.calls[1].arguments, json({{"q", 1}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    NativeCanned srv(200, c.body);
    use(c.protocol, base_for(c.protocol, srv.srv.base_url()));
    auto r = round();
    ASSERT_TRUE(r) << r.error().debug();
    c.check(*r);
  }
}

TEST(NativeErr, DebugForm) {
  EXPECT_EQ(ai::NativeErr::unsupported("HTTP 400: \"tool\"\n").debug(), R"(Unsupported("HTTP 400: \"tool\"\n"))");
  EXPECT_EQ(ai::NativeErr::other("a\\b").debug(), R"(Other("a\\b"))");
}

// ---- Streamed rounds -------------------------------------------------------------------------

TEST_F(Native, EachFamilyStreamsTextReasoningAndCalls) {
  fake.set_default(full_reply());
  for (const auto& proto : kFamilies) {
    fake.clear_requests();
    use(proto);
    Received got;
    auto r = stream(got);
    ASSERT_TRUE(r) << proto << ": " << r.error().debug();
    expect_full_round(proto, *r);
    EXPECT_EQ(got.text, r->text);
    EXPECT_EQ(got.reasoning, r->reasoning);
    EXPECT_GT(got.events.size(), 4u) << proto;  // deltas, not one piece
    EXPECT_EQ(got.events.front().first, ai::NativeEvent::Kind::Reasoning);
    for (const auto& [kind, piece] : got.events) EXPECT_FALSE(piece.empty());
    ASSERT_EQ(fake.requests().size(), 1u) << proto;  // no fallback
    auto req = fake.last_request();
    json body = req->json();
    if (proto == "openai") {
      EXPECT_EQ(body["stream"], true);
      EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
    } else if (proto == "claude") {
      EXPECT_EQ(body["stream"], true);
    } else {
      EXPECT_EQ(req->path, "/v1beta/models/m1:streamGenerateContent");
      EXPECT_EQ(req->query.at("alt"), "sse");
      EXPECT_FALSE(body.contains("stream"));
    }
  }
}

TEST_F(Native, StreamsSplitAtRandomOffsetsGiveTheSameRound) {
  fakes::FakeReply whole = full_reply();
  whole.text = "Grüße, 世界! Ünïcödé splits 🙂 everywhere.";
  whole.reasoning = "多字节的思考 — with “quotes”.";
  std::mt19937 rng(20240607);
  for (const auto& proto : kFamilies) {
    fake.set_default(whole);
    use(proto);
    Received ref_got;
    auto ref = stream(ref_got);
    ASSERT_TRUE(ref) << proto << ": " << ref.error().debug();
    for (int i = 0; i < 9; ++i) {
      fakes::FakeReply split = whole;
      split.split_bytes = 1 + rng() % 23;
      split.split_seed = 1 + rng();
      split.split_delay = i % 3 == 0 ? 1ms : 0ms;
      fake.set_default(split);
      Received got;
      auto r = stream(got);
      SCOPED_TRACE(proto + " bytes " + std::to_string(split.split_bytes) + " seed " + std::to_string(split.split_seed));
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->text, ref->text);
      EXPECT_EQ(r->reasoning, ref->reasoning);
      ASSERT_EQ(r->calls.size(), ref->calls.size());
      for (size_t c = 0; c < r->calls.size(); ++c) {
        EXPECT_EQ(r->calls[c].name, ref->calls[c].name);
        EXPECT_EQ(r->calls[c].arguments, ref->calls[c].arguments);
      }
      EXPECT_EQ(r->usage.prompt_tokens, ref->usage.prompt_tokens);
      EXPECT_EQ(r->usage.completion_tokens, ref->usage.completion_tokens);
      EXPECT_EQ(got.text, ref_got.text);
      EXPECT_EQ(got.reasoning, ref_got.reasoning);
    }
  }
}

TEST_F(Native, StreamCutBeforeItsMarkerIsTransient) {
  for (const auto& proto : kFamilies) {
    SCOPED_TRACE(proto);
    auto reply = fakes::FakeReply::with_text("half an answer");
    reply.cut_off = true;
    fake.set_default(reply);
    fake.clear_requests();
    use(proto);
    Received got;
    auto r = stream(got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ai::NativeErr::other(std::string(ai::kMissingMarker)));
    EXPECT_TRUE(ai::is_transient_net_error(r.error().message));
    EXPECT_EQ(got.text, "half an answer");
    EXPECT_EQ(fake.requests().size(), 1u);  // text was delivered: no fallback

    // The same with the connection dropped instead of closed cleanly: a read failure.
    reply.abort_connection = true;
    fake.set_default(reply);
    Received got2;
    r = stream(got2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(ai::is_transient_net_error(r.error().message)) << r.error().message;
  }
}

TEST_F(Native, StreamFailingBeforeAnyDeltaFallsBackOnce) {
  for (const auto& proto : kFamilies) {
    SCOPED_TRACE(proto);
    // Only tool-call pieces before the cut: nothing reached the caller, so the plain round runs.
    auto cut = fakes::FakeReply::with_tool("shell", {{"cmd", "ls"}});
    cut.cut_off = true;
    fake.push(cut);
    auto plain = fakes::FakeReply::with_text("from the fallback");
    plain.reasoning = "fallback thinking";
    fake.push(plain);
    fake.clear_requests();
    use(proto);
    Received got;
    auto r = stream(got);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->text, "from the fallback");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].json().contains("stream"));
    ASSERT_EQ(got.events.size(), 2u);  // one reasoning piece, then one text piece
    EXPECT_EQ(got.events[0], std::make_pair(ai::NativeEvent::Kind::Reasoning, std::string("fallback thinking")));
    EXPECT_EQ(got.events[1], std::make_pair(ai::NativeEvent::Kind::Text, std::string("from the fallback")));

    // A fallback that fails too: its error is the outcome.
    fake.push(cut);
    fake.push(fakes::FakeReply::error(502));
    auto e = stream(got);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().message.starts_with("HTTP 502 Bad Gateway: ")) << e.error().message;
  }
}

TEST_F(Native, PlainJsonAnswerToAStreamRequestFallsBack) {
  for (const auto& proto : kFamilies) {
    SCOPED_TRACE(proto);
    std::string body = proto == "openai" ? R"({"choices":[{"message":{"content":"plain","reasoning_content":"why"}}]})"
                       : proto == "claude"
                           ? R"({"content":[{"type":"thinking","thinking":"why"},{"type":"text","text":"plain"}],"stop_reason":"end_turn"})"
                           : R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true},{"text":"plain"}]},"finishReason":"STOP"}]})";
    NativeCanned srv(200, body);
    use(proto, base_for(proto, srv.srv.base_url()));
    auto direct = direct_stream([](ai::TokenKind, std::string_view) { return true; });
    EXPECT_EQ(direct.error(), ai::NativeErr::other("端点未返回 SSE 流"));
    Received got;
    auto r = stream(got);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->text, "plain");
    EXPECT_EQ(got.reasoning, "why");
    EXPECT_EQ(got.text, "plain");
    EXPECT_EQ(srv.srv.request_count(), 3u);  // the direct stream, the entry point's stream, its fallback
  }
}

TEST_F(Native, MidStreamErrorsAreErrors) {
  for (const auto& proto : kFamilies) {
    SCOPED_TRACE(proto);
    auto reply = fakes::FakeReply::with_text("some text");
    reply.stream_error = "upstream overloaded";
    fake.set_default(reply);
    fake.clear_requests();
    use(proto);
    Received got;
    auto r = stream(got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ai::NativeErr::other("上游返回错误: upstream overloaded"));
    EXPECT_FALSE(ai::is_transient_net_error(r.error().message));
    EXPECT_EQ(fake.requests().size(), 1u);  // text was delivered: no fallback
  }
}

TEST_F(Native, CallbackStopEndsTheStreamWithTheMarker) {
  auto reply = fakes::FakeReply::with_text("one two three four");
  fake.set_default(reply);
  for (const auto& proto : kFamilies) {
    SCOPED_TRACE(proto);
    use(proto);
    int calls = 0;
    auto r = direct_stream([&](ai::TokenKind, std::string_view) {
      ++calls;
      return false;
    });
    EXPECT_EQ(r.error(), ai::NativeErr::other(std::string(ai::kStreamStop)));
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(Native, AnthropicStreamReportsCacheCounters) {
  auto reply = fakes::FakeReply::with_text("cached");
  reply.usage.cached_tokens = 40;
  reply.usage.cache_write_tokens = 9;
  fake.set_default(reply);
  use("claude");
  Received got;
  auto r = stream(got);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->usage.prompt_tokens, 11u);
  EXPECT_EQ(r->usage.cache_read_tokens, 40u);
  EXPECT_EQ(r->usage.cache_write_tokens, 9u);
  EXPECT_EQ(r->usage.completion_tokens, 7u);
  EXPECT_TRUE(r->usage.cache_known);
}

TEST_F(Native, StreamedInvalidArgumentsAreMarked) {
  for (const std::string proto : {"openai", "claude"}) {
    SCOPED_TRACE(proto);
    auto reply = fakes::FakeReply::with_tool("shell", {}, "running");
    reply.tool_calls[0].fragments = {"{\"cmd\":", " \"ls"};
    fake.set_default(reply);
    use(proto);
    Received got;
    auto r = stream(got);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_EQ(r->calls.size(), 1u);
    EXPECT_EQ(r->calls[0].invalid_arguments, "{\"cmd\": \"ls");
    EXPECT_EQ(r->calls[0].arguments, json::object());
  }
}

// Wire details that the fake provider does not produce, from canned event streams.
TEST_F(Native, OpenAiStreamSlotRules) {
  auto chunk = [](json delta, json extra = json::object()) {
    json c = {{"choices", json::array({{{"index", 0}, {"delta", delta}}})}};
    c.update(extra);
    return c.dump();
  };
  auto tc = [](json e) { return json{{"tool_calls", json::array({e})}}; };
  std::string body = native_sse({
      chunk({{"content", "a"}}),
      // Without index: two new ids take slots 0 and 1; the first id continues slot 0; a fragment
      // with neither continues the last slot used.
      chunk(tc({{"id", "A"}, {"function", {{"name", "sh"}, {"arguments", "{\"x\":"}}}})),
      chunk(tc({{"id", "B"}, {"function", {{"name", "re"}, {"arguments", "{}"}}}})),
      chunk(tc({{"id", "A"}, {"function", {{"name", "ell"}, {"arguments", "1"}}}})),
      chunk(tc({{"function", {{"arguments", "}"}}}})),
      // An explicit index: slot 5, no id → "stream-5"; one that never gets a name is dropped.
      chunk(tc({{"index", 5}, {"function", {{"name", "noid"}, {"arguments", ""}}}})),
      chunk(tc({{"index", 7}, {"function", {{"arguments", "{}"}}}})),
      // A null reasoning_content hides "reasoning".
      chunk({{"reasoning_content", nullptr}, {"reasoning", "hidden"}}),
      chunk({{"reasoning", "shown"}}),
      // No delta: the fuzzy search finds text.
      json{{"output", {{"text", "fuzzy"}}}}.dump(),
      chunk(json::object(), {{"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}}),
      "not json at all",
      chunk(json::object(), {{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}),
      "[DONE]\r",
  });
  NativeCanned srv(200, body, "text/event-stream");
  use("openai", srv.srv.base_url() + "/v1");
  Received got;
  auto r = stream(got);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->text, "afuzzy");
  EXPECT_EQ(r->reasoning, "shown");
  ASSERT_EQ(r->calls.size(), 3u);
  EXPECT_EQ(r->calls[0].id, "A");
  EXPECT_EQ(r->calls[0].name, "shell");
  EXPECT_EQ(r->calls[0].arguments, json({{"x", 1}}));
  EXPECT_EQ(r->calls[1].id, "B");
  EXPECT_EQ(r->calls[1].arguments, json::object());
  EXPECT_EQ(r->calls[2].id, "stream-5");
  EXPECT_EQ(r->calls[2].name, "noid");
  EXPECT_EQ(r->usage.prompt_tokens, 3u);
  EXPECT_EQ(r->usage.completion_tokens, 4u);
  EXPECT_EQ(srv.srv.request_count(), 1u);
}

TEST_F(Native, OpenAiStreamEndChecks) {
  struct Case {
    std::string body, error;
    size_t requests;  // 2 when the plain round ran after the stream
  };
  const Case cases[] = {
      // Only bad lines, no [DONE]: unreadable, not transient; nothing was delivered → fallback.
      {"data: {bad\n\ndata: worse\n\n", "流式响应体不可解析", 2},
      // An index fragment without an id, then the body ends: missing marker, tools only → fallback.
      {native_sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})"}),
       std::string(ai::kMissingMarker), 2},
      // Lowercase prefix only: a capitalised "DATA:" line is no data line.
      {"DATA: [DONE]\n\n", "端点未返回 SSE 流", 2},
      // A last line without its line feed is never handled.
      {native_sse({R"({"choices":[{"delta":{"content":"x"}}]})"}) + "data: [DONE]", std::string(ai::kMissingMarker), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    NativeCanned srv(200, c.body, "text/event-stream");
    use("openai", srv.srv.base_url() + "/v1");
    auto direct = direct_stream([](ai::TokenKind, std::string_view) { return true; });
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, c.error);
    size_t before = srv.srv.request_count();
    Received got;
    (void)stream(got);
    EXPECT_EQ(srv.srv.request_count() - before, c.requests);
  }
}

TEST_F(Native, AnthropicStreamBlocksComeOutInIndexOrder) {
  auto ev = [](json j) { return j.dump(); };
  std::string body = "event: message_start\n" +
                     native_sse({ev({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 2}}}}}})}) +
                     native_sse({
                         ev({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}}}}),
                         ev({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "second"}}}}),
                         ev({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}}),
                         ev({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "first "}}}}),
                         // Never started: sent as an event, dropped at the end.
                         ev({{"type", "content_block_delta"}, {"index", 4}, {"delta", {{"type", "text_delta"}, {"text", "orphan"}}}}),
                         ev({{"type", "content_block_start"}, {"index", 2}, {"content_block", {{"type", "tool_use"}, {"id", "tu"}, {"name", "f"}, {"input", {{"a", 1}}}}}}),
                         ev({{"type", "ping"}}),
                         ev({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 5}}}}),
                         ev({{"type", "message_stop"}}),
                     });
  NativeCanned srv(200, body, "text/event-stream");
  use("claude", srv.srv.base_url());
  Received got;
  auto r = stream(got);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->text, "first second");
  EXPECT_EQ(got.text, "secondfirst orphan");
  ASSERT_EQ(r->calls.size(), 1u);
  EXPECT_EQ(r->calls[0].id, "tu");
  EXPECT_EQ(r->calls[0].arguments, json::object());  // input only from content_block_start
  EXPECT_EQ(r->usage.prompt_tokens, 2u);
  EXPECT_EQ(r->usage.completion_tokens, 5u);
  EXPECT_FALSE(r->usage.cache_known);
}

TEST_F(Native, GeminiCallsAcrossChunksAreNumbered) {
  auto reply = fakes::FakeReply::with_text("");
  reply.tool_calls = {{"", "a", {{"x", 1}}, {}}, {"", "b", {}, {}}};
  fake.set_default(reply);
  use("gemini");
  Received got;
  auto r = stream(got);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->calls.size(), 2u);
  EXPECT_EQ(r->calls[0].id, "gemini-0");
  EXPECT_EQ(r->calls[1].id, "gemini-1");

  std::string body = native_sse({
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a"}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"b","args":{"k":2}}}]},"finishReason":"STOP"}]})",
  });
  NativeCanned srv(200, body, "text/event-stream");
  use("gemini", srv.srv.base_url());
  r = stream(got);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(r->calls.size(), 2u);
  EXPECT_EQ(r->calls[1].id, "gemini-1");
  EXPECT_EQ(r->calls[1].arguments, json({{"k", 2}}));
}

// ---- Dropping a round ------------------------------------------------------------------------

namespace {

// A slow stream: text pieces 200 ms apart, a minute in all.
constexpr auto kSlowStream = 60s;
fakes::FakeReply slow_reply() {
  fakes::FakeReply r;
  for (int i = 0; i < 300; ++i) r.text_chunks.push_back("w" + std::to_string(i) + " ");
  r.chunk_delay = 200ms;
  return r;
}
// How soon a dropped round must be gone: far below the slow stream's length, so that a round
// that waited for its stream's end fails, and far above what a loaded machine needs to close.
constexpr auto kPrompt = kSlowStream / 3;

}  // namespace

TEST_F(Native, DroppedRoundClosesItsConnectionAndEmitsNothingAfter) {
  for (const auto& proto : kFamilies) {
    SCOPED_TRACE(proto);
    fake.set_default(slow_reply());
    use(proto);
    size_t abandoned_before = fake.abandoned_streams();
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    size_t events = 0;
    std::optional<size_t> events_at_stop;
    bool late_event = false;
    ai::NativeCallback cb = [&](ai::NativeEvent) {
      std::lock_guard lock(mu);
      ++events;
      if (events_at_stop) late_event = true;
      cv.notify_all();
    };
    std::optional<ai::NativeResult> result;
    std::chrono::steady_clock::time_point returned;
    std::thread t([&] {
      result = ai::chat_native_round_stream(*ctx, msgs, {}, {}, cb, stop.get_token());
      returned = std::chrono::steady_clock::now();
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events >= 2; }));
      events_at_stop = events;
    }
    auto dropped = std::chrono::steady_clock::now();
    stop.request_stop();
    t.join();
    EXPECT_LT(returned - dropped, kPrompt);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), ai::NativeErr::other(std::string(net::kCancelled)));
    EXPECT_FALSE(ai::is_transient_net_error(result->error().message));
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard lock(mu);
      EXPECT_FALSE(late_event);
      EXPECT_EQ(events, *events_at_stop);
    }
    // The fake noticed the closed connection while it was still streaming.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fake.abandoned_streams() == abandoned_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fake.abandoned_streams(), abandoned_before + 1);
    EXPECT_LT(*fake.last_abandoned_at() - dropped, kPrompt);
    EXPECT_EQ(fake.requests_to(proto == "openai" ? "/v1/chat/completions" : proto == "claude" ? "/v1/messages" : "/v1beta/models/m1:streamGenerateContent").size(),
              fake.requests().size());  // no fallback request either
    fake.clear_requests();
  }
}

TEST_F(Native, InterruptibleRoundWithAStopToken) {
  fake.set_default(slow_reply());
  use("openai");
  std::stop_source interrupt;
  Received got;
  std::thread stopper([&] {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (got.count() < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    interrupt.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = ai::chat_native_round_interruptible(*ctx, msgs, {}, {}, got.callback(), interrupt.get_token());
  stopper.join();
  EXPECT_FALSE(r);  // interrupted
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
  size_t n = got.count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.count(), n);

  // Already interrupted: no request at all.
  fake.clear_requests();
  EXPECT_FALSE(ai::chat_native_round_interruptible(*ctx, msgs, {}, {}, got.callback(), interrupt.get_token()));
  EXPECT_EQ(fake.requests().size(), 0u);

  // Not interrupted: the round's result.
  fake.set_default(fakes::FakeReply::with_text("finished"));
  std::stop_source never;
  auto done = ai::chat_native_round_interruptible(*ctx, msgs, {}, {}, got.callback(), never.get_token());
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->text, "finished");
}

TEST_F(Native, InterruptibleRoundWithAPolledFlag) {
  fake.set_default(slow_reply());
  use("claude");
  std::atomic<bool> flag{false};
  Received got;
  std::atomic<int> polls{0};
  std::thread raiser([&] {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (got.count() < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    flag = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = ai::chat_native_round_interruptible(*ctx, msgs, {}, {}, got.callback(), [&] {
    ++polls;
    return flag.load();
  });
  auto took = std::chrono::steady_clock::now() - t0;
  raiser.join();
  EXPECT_FALSE(r);
  EXPECT_LT(took, kPrompt);
  EXPECT_GE(polls.load(), 2);  // once before the round, then from the watcher
  int after = polls.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(polls.load(), after);  // the watcher is gone

  // A flag that never rises: the round finishes normally.
  fake.set_default(fakes::FakeReply::with_text("ok"));
  auto done = ai::chat_native_round_interruptible(*ctx, msgs, {}, {}, got.callback(), [] { return false; });
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << (*done).error().debug();
  EXPECT_EQ((*done)->text, "ok");
}

TEST_F(Native, InterruptDuringTheFallbackRequest) {
  // The stream request fails at once (500); the plain request hangs until the client leaves.
  std::atomic<int> hits{0};
  std::atomic<bool> client_left{false};
  fakes::FakeServer srv;
  srv.on("POST", "/v1/chat/completions", [&](net::ServerRequest& req) {
    if (hits++ == 0) return net::ServerResponse::text("temporarily down", 500);
    (void)req;
    return net::ServerResponse::chunked(
        [&](net::ChunkWriter& w) {
          while (w.client_connected()) std::this_thread::sleep_for(5ms);
          client_left = true;
        },
        "application/json");
  });
  srv.start();
  use("openai", srv.base_url() + "/v1");
  std::stop_source interrupt;
  std::thread stopper([&] {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (hits.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);
    interrupt.request_stop();
  });
  Received got;
  auto t0 = std::chrono::steady_clock::now();
  auto r = ai::chat_native_round_interruptible(*ctx, msgs, {}, {}, got.callback(), interrupt.get_token());
  auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_FALSE(r);
  EXPECT_LT(took, 30s);  // the plain request alone would wait for the client's 180-second time-out
  EXPECT_EQ(got.count(), 0u);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client_left && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(client_left);
}
