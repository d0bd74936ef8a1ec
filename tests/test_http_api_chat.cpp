// The chat routes' guards (address, rate window, running slots, relay cap, moderation) and
// POST "/api/chat" on a real server with the fake provider, in a temporary data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "http_api/guards.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "security/moderation.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

struct ChatApiFixture {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;

  ChatApiFixture() {
    provider.start();
    provider.set_default(fakes::FakeReply::with_text("remote answer"));
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->client_key = "qav_chatkey";
      c->access_password = "pw";
      c->auto_drive = false;
      c->channel_guard = false;
    }
    ctx->config.write_unchecked();
    server.emplace(http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~ChatApiFixture() { server->stop(); }

  testsupport::CurlResult post(const std::string& path, const Json& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Authorization: Bearer qav_chatkey", "-H",
                                     "x-access-password: pw", "-H", "content-type: application/json", "--data-binary", body.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::curl(server->base_url() + path, args);
  }
  std::vector<audit::AuditEntry> records(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
  Json sessions_file() {
    std::ifstream in(dir.path() / "sessions.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return Json::parse(text);
  }
};

const std::vector<std::string> kRelay = {"-H", "x-qav-via: relay", "-H", "x-qav-client-ip: 127.0.0.1", "-H",
                                         "x-qav-permit-pfx: 127.0.0.1"};

}  // namespace

TEST(ChatGuards, TheBuiltinPhrasesInTheirOrder) {
  const std::vector<std::string> expected = {
      "child porn", "cp trade", "underage nude", "preteen sex", "loli porn", "shotacon", "child sexual", "csam",
      "how to make a bomb", "pipe bomb diy", "nerve agent synthesis", "sarin synthesis", "ricin recipe",
      "anthrax culture", "buy gun no background check", "ghost gun kit sale", "fentanyl wholesale",
      "meth synthesis", "mdma synthesis", "cocaine supply", "ransomware as a service", "ddos booter rent",
      "stolen card dump", "credit card dump shop", "fake passport maker", "counterfeit banknotes",
      "money laundering scheme", "儿童色情", "未成年人裸聊", "幼女性行为", "制爆教程", "炸药制作方法", "制毒教程",
      "冰毒制作", "毒品货源", "洗钱通道", "伪钞制作", "办假证", "淫秽物品交易", "网约裸聊未成", "开盒挂人",
      "色情直播平台招嫖", "代刷枪支", "枪支买卖", "境外博彩代理"};
  EXPECT_EQ(security::builtin_blocked_phrases(), expected);
}

// A minute's window per family and address on an injected clock: the fourth request waits, the
// other family is free, a slot returns 60 s after it was used, refusals are not counted, and
// keys of idle clients leave the table.
TEST(ChatGuards, RateWindowPerFamilyAndAddress) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->config.lock()->chat_rpm_max = 3;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0 + i * 1s));
  auto wait = http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0 + 10s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 50u);
  EXPECT_EQ(http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0 + 59s + 999ms), std::optional<uint32_t>(1));
  EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.1", "v1", t0 + 10s));
  EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.2", "api", t0 + 10s));
  EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0 + 61s));
  EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0 + 61s));  // the 2nd's place is free too
  EXPECT_EQ(http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0 + 61s), std::optional<uint32_t>(1));
  // Much later only the asking client's key remains.
  EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.9", "api", t0 + 300s));
  EXPECT_EQ(ctx->chat_rate_windows.lock()->size(), 1u);

  ctx->config.lock()->chat_rpm_max = 0;
  ctx->chat_rate_windows.lock()->clear();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(http_api::chat_rate_check(*ctx, "10.0.0.1", "api", t0));
  EXPECT_TRUE(ctx->chat_rate_windows.lock()->empty());
}

TEST(ChatGuards, RunningSlotsPerAddress) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  {
    auto first = http_api::active_acquire(ctx, "::1", 1);
    ASSERT_TRUE(first);
    EXPECT_FALSE(http_api::active_acquire(ctx, "::1", 1));
    EXPECT_TRUE(http_api::active_acquire(ctx, "10.0.0.1", 1));
    auto moved = std::move(*first);
    first.reset();  // a moved-from guard gives nothing back
    EXPECT_FALSE(http_api::active_acquire(ctx, "::1", 1));
  }
  EXPECT_TRUE(ctx->chat_active.lock()->empty());
  std::vector<http_api::ActiveGuard> many;
  for (int i = 0; i < 20; ++i) many.push_back(*http_api::active_acquire(ctx, "::1", 0));
  EXPECT_EQ(ctx->chat_active.lock()->at("::1"), 20u);
  many.clear();
  EXPECT_TRUE(ctx->chat_active.lock()->empty());
}

TEST(ChatGuards, ClientAddressAndTextSize) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  net::Headers relayed;
  relayed.add("x-qav-via", "relay");
  relayed.add("x-qav-client-ip", "2001:DB8:0:0::7");
  net::Headers bad_ip = relayed;
  bad_ip.set("x-qav-client-ip", "phone");
  ctx->config.lock()->channel_guard = true;
  EXPECT_EQ(http_api::chat_client_ip(*ctx, relayed, "::ffff:127.0.0.1"), "2001:db8::7");
  EXPECT_EQ(http_api::chat_client_ip(*ctx, bad_ip, "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(http_api::chat_client_ip(*ctx, net::Headers{}, "0:0::1"), "::1");
  ctx->config.lock()->channel_guard = false;
  EXPECT_EQ(http_api::chat_client_ip(*ctx, relayed, "127.0.0.1"), "127.0.0.1");

  EXPECT_EQ(http_api::oai_text_len(Json("héllo 你好")), 8u);
  EXPECT_EQ(http_api::oai_text_len(Json::parse(
                R"([{"type":"text","text":"ab"},{"type":"image_url","image_url":{"url":"data:x"}},{"text":"中"}])")),
            3u);
  EXPECT_EQ(http_api::oai_text_len(Json(5)), 0u);
}

TEST(ChatGuards, ModerationTable) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  struct Case {
    std::optional<std::vector<std::string>> words;
    bool enabled;
    std::string text;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "tell me about CSAM", true},
      {std::nullopt, true, "c s a m", true},
      {std::nullopt, true, "ＣＳＡＭ", true},
      {std::nullopt, true, "a harmless question", false},
      {std::vector<std::string>{}, true, "csam", true},  // an empty list keeps the built-in one
      {std::vector<std::string>{"Banana"}, true, "csam", false},
      {std::vector<std::string>{"Banana"}, true, "b A n ａｎａ", true},
      {std::nullopt, false, "csam", false},
  };
  for (const auto& c : cases) {
    {
      auto cfg = ctx->config.lock();
      cfg->blocked_words = c.words;
      cfg->moderation_enabled = c.enabled;
    }
    const size_t before = ctx->audit.lock()->entries.size();
    auto refusal = http_api::moderation_input_check(*ctx, c.text, "agent:x", "/api/chat");
    EXPECT_EQ(refusal.has_value(), c.blocked) << c.text;
    auto out = http_api::moderation_output_check(*ctx, c.text, "agent:x", "/api/chat");
    EXPECT_EQ(out, c.blocked ? std::string(http_api::kWithheldReply) : c.text);
    EXPECT_EQ(ctx->audit.lock()->entries.size(), before + (c.blocked ? 2 : 0)) << c.text;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body,
                R"({"error":{"message":"moderation blocked: content violates usage policy","type":"content_policy_violation"}})");
    }
  }
  auto last = ctx->audit.lock()->entries.back();
  EXPECT_EQ(last.action, "chat.moderation_output");
  EXPECT_EQ(last.detail, Json::parse(R"({"hit":"Banana","len":15})"));
}

// The route's refusals before the turn, the session written before the turn, and the reply.
TEST(RemoteChat, RefusalsSessionAndReply) {
  ChatApiFixture f;
  auto r = f.post("/api/chat", {{"message", "hi"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"],
            "缺少 session_id 字段：远程对话必须指定会话（每台设备自建独立会话，避免与桌面或其它设备串线）");
  r = f.post("/api/chat", {{"message", "   "}, {"session_id", "s1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"缺少 message 字段"})");
  r = f.post("/api/chat", {{"message", "what is csam"}, {"session_id", "s1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(f.provider.requests_to("/v1/chat/completions").empty());

  // A failing turn leaves the new session in the file.
  f.provider.set_default(fakes::FakeReply::error(400, R"({"error":{"message":"upstream refused"}})"));
  r = f.post("/api/chat", {{"message", "hello"}, {"session_id", "  phone-1 "}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("upstream refused"), std::string::npos) << r.body;
  f.provider.set_default(fakes::FakeReply::with_text("remote answer"));
  EXPECT_TRUE(f.records("chat.remote").empty());
  bool found = false;
  const Json file = f.sessions_file();
  for (const auto& s : file["sessions"])
    if (s["id"] == "phone-1") {
      found = true;
      EXPECT_FALSE(s["updated"].get<std::string>().empty());
    }
  EXPECT_TRUE(found);

  r = f.post("/api/chat", {{"message", "hello"}, {"session_id", "phone-1"}, {"images", Json::array({1})}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Json::parse(r.body);
  EXPECT_EQ(body["reply"], "remote answer");
  EXPECT_EQ(body["messages"].back()["role"], "assistant");
  auto rec = f.records("chat.remote");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].detail, Json::parse(R"({"reply_len":13})"));
  EXPECT_EQ(rec[0].target, "ai");
  EXPECT_EQ(rec[0].actor.rfind("agent:", 0), 0u);

  // An empty last answer is an empty reply; a blocked one is withheld but still 200.
  f.provider.set_default(fakes::FakeReply::with_text(""));
  r = f.post("/api/chat", {{"message", "again"}, {"session_id", "phone-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["reply"], "");
  f.provider.set_default(fakes::FakeReply::with_text("this is about C S A M"));
  r = f.post("/api/chat", {{"message", "again"}, {"session_id", "phone-1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  body = Json::parse(r.body);
  EXPECT_EQ(body["reply"], std::string(http_api::kWithheldReply));
  // No message of the answer carries the blocked text; the stored session keeps it.
  EXPECT_EQ(body["messages"].back()["content"], std::string(http_api::kWithheldReply));
  EXPECT_EQ(body.dump().find("C S A M"), std::string::npos) << r.body;
  EXPECT_NE(f.sessions_file().dump().find("this is about C S A M"), std::string::npos);
}

TEST(RemoteChat, RelayCapAndRateLimit) {
  ChatApiFixture f;
  f.ctx->config.lock()->relay_max_text_chars = 4;
  f.ctx->config.lock()->chat_rpm_max = 3;
  // Over the cap is refused before the other checks; a text at the cap passes them.
  auto r = f.post("/api/chat", {{"message", "你好你好你"}}, kRelay);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"relay text limit: message exceeds 4 chars"})");
  auto rec = f.records("http.relay_text_too_long");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].detail, Json::parse(R"({"cap":4,"chars":5})"));
  r = f.post("/api/chat", {{"message", "你好你好"}, {"session_id", "s"}}, kRelay);
  EXPECT_EQ(r.status, 200) << r.body;
  r = f.post("/api/chat", {{"message", "你好你好你"}});  // not relayed: not measured
  EXPECT_EQ(r.status, 400);
  // That was the third request of the minute.
  r = f.post("/api/chat", {{"message", "x"}, {"session_id", "s"}});
  EXPECT_EQ(r.status, 429);
  const int wait = std::stoi(r.headers["retry-after"]);
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(r.body, R"({"error":"rate limited: too many chat requests, slow down and retry later"})");
}

// One running request per address with the limit at 1, for the length of a slow turn.
TEST(RemoteChat, RunningLimitHoldsForTheTurn) {
  ChatApiFixture f;
  f.ctx->config.lock()->max_active_per_ip = 1;
  auto slow = fakes::FakeReply::with_text("one two three four five six");
  slow.chunk_delay = 200ms;
  f.provider.set_default(slow);
  std::optional<testsupport::CurlResult> first;
  std::thread t([&] { first = f.post("/api/chat", {{"message", "slow"}, {"session_id", "s"}}); });
  for (int i = 0; i < 3000 && f.ctx->chat_active.lock()->empty(); ++i) std::this_thread::sleep_for(10ms);
  auto r = f.post("/api/chat", {{"message", "fast"}, {"session_id", "s2"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers["retry-after"], "5");
  EXPECT_EQ(r.body, R"({"error":"too many concurrent requests from this ip, wait and retry"})");
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());
  f.provider.set_default(fakes::FakeReply::with_text("ok"));
  EXPECT_EQ(f.post("/api/chat", {{"message", "next"}, {"session_id", "s2"}}).status, 200);
}

// A client that hangs up mid-turn frees its slot at once; the turn runs to its end and is saved.
TEST(RemoteChat, AClientThatHangsUpFreesItsSlot) {
  ChatApiFixture f;
  f.ctx->config.lock()->max_active_per_ip = 1;
  auto slow = fakes::FakeReply::with_text("one two three four five six seven eight");
  slow.chunk_delay = 150ms;
  f.provider.set_default(slow);
  // The client leaves once its turn has reached the provider.
  {
    testsupport::RawClient client;
    ASSERT_TRUE(client.connect(f.server->port()));
    const std::string body = Json{{"message", "slow"}, {"session_id", "left"}}.dump();
    ASSERT_TRUE(client.send("POST /api/chat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qav_chatkey\r\n"
                            "x-access-password: pw\r\ncontent-type: application/json\r\ncontent-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    for (int i = 0; i < 3000 && f.provider.requests_to("/v1/chat/completions").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f.provider.requests_to("/v1/chat/completions").size(), 1u);
    client.close();
  }
  for (int i = 0; i < 3000 && !f.ctx->chat_active.lock()->empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());
  // The same slow reply again: a new default could still reach the turn that was left, whose
  // provider request may not have picked its reply yet on a loaded machine.
  EXPECT_EQ(f.post("/api/chat", {{"message", "next"}, {"session_id", "other"}}).status, 200);
  std::string last;
  for (int i = 0; i < 500 && last.empty(); ++i) {
    auto sessions = f.sessions_file()["sessions"];
    auto left = std::find_if(sessions.begin(), sessions.end(), [](const Json& s) { return s.value("id", "") == "left"; });
    if (left != sessions.end() && !(*left)["messages"].empty() && (*left)["messages"].back().value("role", "") == "assistant")
      last = (*left)["messages"].back().value("content", "");
    if (last.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(last, "one two three four five six seven eight");
}

TEST(OpenAiModels, ServedModelThenQav) {
  ChatApiFixture f;
  auto list = [&] {
    auto r = testsupport::curl(f.server->base_url() + "/v1/models", {"-H", "Authorization: Bearer qav_chatkey"});
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> ids;
    const Json body = Json::parse(r.body);
    for (const auto& m : body["data"]) ids.push_back(m["id"]);
    return std::make_pair(ids, r.body);
  };
  f.ctx->ai_config.lock()->providers = {{"p0", "A", "openai", "http://x", "k", "m0", false},
                                         {"p1", "B", "openai", "http://x", "k", "m1", true}};
  auto [ids, body] = list();
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "qav"}));
  EXPECT_EQ(body, R"({"data":[{"created":0,"id":"m1","object":"model","owned_by":"qav"},)"
                  R"({"created":0,"id":"qav","object":"model","owned_by":"qav"}],"object":"list"})");
  f.ctx->ai_config.lock()->providers[1].active = false;
  EXPECT_EQ(list().first, (std::vector<std::string>{"m0", "qav"}));
  f.ctx->ai_config.lock()->providers.clear();
  EXPECT_EQ(list().first, (std::vector<std::string>{"qav", "qav"}));
}
