// Context metrics and preview, and session compression, through the window's dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ai/bodies.hpp"
#include "ai/convert.hpp"
#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "commands/compress.hpp"
#include "commands/context.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/raw_server.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "net/http_server.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

using nlohmann::json;

namespace {

struct ContextCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  // A session with `msgs`, made the active one; its id.
  std::string add_session(std::vector<ai::ChatMessage> msgs) {
    auto s = session::Session::make("t");
    s.messages = std::move(msgs);
    auto store = ctx->sessions.lock();
    store->sessions.push_back(s);
    store->active = s.id;
    return s.id;
  }
  std::vector<ai::ChatMessage> stored(const std::string& id) {
    auto store = ctx->sessions.lock();
    for (const auto& s : store->sessions)
      if (s.id == id) return s.messages;
    return {};
  }
  ipc::Answer call(std::string_view name, const json& args) { return d->call(name, ipc::Payload::json(args)); }
};

ai::ChatMessage ctxtest_msg(std::string role, std::string content) {
  ai::ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

}  // namespace

TEST_F(ContextCmds, EstimateOfTheWorkedExample) {
  const std::vector<ai::ChatMessage> two = {ctxtest_msg("system", std::string(100, 'a')), ctxtest_msg("user", "héllo")};
  ctx->config.lock()->compat_mode = true;
  EXPECT_EQ(commands::estimate_context_tokens(*ctx, two), 66u);  // (114 + 17) / 2 rounded up
  ctx->config.lock()->compat_mode = false;
  json defs = json::array();
  for (auto& t : ai::native_tool_defs(*ctx)) defs.push_back(t);
  const uint64_t t = util::char_count(defs.dump());
  ASSERT_GT(t, 0u);
  EXPECT_EQ(commands::estimate_context_tokens(*ctx, two), (131 + t + 1) / 2);
}

TEST_F(ContextCmds, ThirtyMessagesPreviewAsTwentyFiveEntries) {
  std::vector<ai::ChatMessage> msgs;
  for (int i = 0; i < 30; ++i) msgs.push_back(ctxtest_msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  msgs[29].content = std::string(600, 'x') + std::string(ai::kDynamicMarker);
  ai::ChatMessage calls = ctxtest_msg("assistant", "");
  json big = {{"text", std::string(300, 'p')}};
  calls.tool_calls = {{"shell", {{"cmd", "ls"}}, true, nullptr}, {"write", big, false, nullptr}};
  msgs[28] = calls;
  const std::string id = add_session(msgs);
  ctx->config.lock()->tool_approval = "ask";

  ipc::Answer a = call("context_preview", {{"sessionId", ""}});  // empty: the active session
  ASSERT_TRUE(a.ok) << a.value.dump();
  const json& p = a.value;
  ASSERT_EQ(p["messages"].size(), 25u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(p["messages"][i]["index"], i);
  EXPECT_EQ(p["messages"][0]["role"], "system");
  EXPECT_EQ(p["messages"][1]["content"], "m6");
  EXPECT_EQ(p["approval_mode"], "ask");
  EXPECT_TRUE(p["max_context"].is_null());
  // The marker shows nowhere.
  const std::string marker(ai::kDynamicMarker);
  EXPECT_EQ(p["system"].get<std::string>().find(marker), std::string::npos);
  EXPECT_FALSE(p["system"].get<std::string>().empty());
  const json& last = p["messages"][24];
  EXPECT_EQ(last["content"], std::string(600, 'x'));
  EXPECT_EQ(last["preview"], std::string(500, 'x'));
  const std::string params = json(big).dump();
  EXPECT_EQ(p["messages"][23]["preview"],
            "⚙ shell({\"cmd\":\"ls\"})\n⚙ write(" + std::string(util::cut_chars(params, 120)) + ") ✗");
  // Tools: every manifest entry with a name.
  ASSERT_TRUE(p["tools"].is_array());
  ASSERT_FALSE(p["tools"].empty());
  for (const auto& t : p["tools"]) {
    EXPECT_TRUE(t["name"].is_string());
    EXPECT_TRUE(t["description"].is_string());
  }
  // The estimate covers exactly these 25 messages, and metrics agree.
  ipc::Answer m = call("context_metrics", {{"sessionId", id}});
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.value["est_tokens"], p["est_tokens"]);
  EXPECT_TRUE(m.value["max_context"].is_null());
  EXPECT_GT(p["est_tokens"].get<uint64_t>(), 500u / 2);

  ctx->ai_config.lock()->providers = {{"p", "P", "claude", "https://h", "", "claude-x", true}};
  EXPECT_EQ(call("context_metrics", {{"sessionId", id}}).value["max_context"], 200000);
  EXPECT_EQ(call("context_metrics", {{"sessionId", "nope"}}).error(), "会话不存在");
  ctx->sessions.lock()->active.clear();
  EXPECT_EQ(call("context_preview", {{"sessionId", ""}}).error(), "会话不存在");
}

// ---- Compression ----------------------------------------------------------------------------

namespace {

struct Compress : ContextCmds {
  fakes::FakeProvider fake;
  void SetUp() override {
    fake.start();
    ctx->ai_config.lock()->providers = {{"p", "P", "openai", fake.base_url() + "/v1", "k", "m1", true}};
  }
};

}  // namespace

TEST_F(Compress, RefusesWhatCannotBeCompressed) {
  const std::string id = add_session({ctxtest_msg("system", "old summary"), ctxtest_msg("user", "a"),
                                      ctxtest_msg("assistant", "b"), ctxtest_msg("user", "c")});
  EXPECT_EQ(call("compress_session", {{"sessionId", id}}).error(), "对话内容太少，无需压缩");
  EXPECT_EQ(call("compress_session", {{"sessionId", "missing"}}).error(), "会话不存在");
  ctx->sessions.lock()->sessions.back().messages.push_back(ctxtest_msg("tool", "d"));
  fake.push(fakes::FakeReply::error(500, R"({"error":{"message":"down"}})"));
  ipc::Answer a = call("compress_session", {{"sessionId", ""}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error().find("down"), std::string::npos) << a.error();
  EXPECT_EQ(stored(id).size(), 5u);  // untouched
  EXPECT_EQ(fake.server().request_count(), 1u);
}

TEST_F(Compress, ReplacesTheHistoryWithTheSummary) {
  const std::string id = add_session({ctxtest_msg("system", "earlier"), ctxtest_msg("user", "u1"),
                                      ctxtest_msg("assistant", "a1"), ctxtest_msg("tool", "t1"),
                                      ctxtest_msg("user", "u2")});
  fake.set_default(fakes::FakeReply::with_text("要点"));
  ipc::Answer a = call("compress_session", {{"sessionId", id}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["summary"], "要点");
  EXPECT_EQ(a.value["messages_before"], 5);
  const std::string text = "以下是对此前对话的压缩摘要，请结合它继续对话：\n\n要点";
  EXPECT_EQ(a.value["messages"], json::array({{{"role", "system"}, {"content", text}}}));
  auto now = stored(id);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_FALSE(now[0].ts);
  // The request: the prompt, then each non-system message labelled.
  json body = fake.server().last_request()->json();
  ASSERT_EQ(body["messages"].size(), 5u);
  EXPECT_EQ(body["messages"][0]["content"], std::string(commands::kCompressPrompt));
  EXPECT_EQ(std::string(commands::kCompressPrompt).size(), 270u);
  EXPECT_EQ(body["messages"][1]["content"], "【用户】u1");
  EXPECT_EQ(body["messages"][2]["content"], "【AI】a1");
  EXPECT_EQ(body["messages"][3]["content"], "【AI】t1");
  EXPECT_EQ(body["messages"][4]["role"], "user");
  // Saved and audited.
  auto file = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(file);
  bool found = false;
  for (const auto& s : file->sessions)
    if (s.id == id) found = s.messages.size() == 1 && s.messages[0].content == text;
  EXPECT_TRUE(found);
  auto log = util::json::to_value(ctx->audit.get().entries);
  EXPECT_EQ(log.back()["action"], "session.compress");
  EXPECT_EQ(log.back()["actor"], "local-app");
  EXPECT_EQ(log.back()["target"], id);
  EXPECT_EQ(log.back()["detail"], json({{"messages_before", 5}}));
}

TEST_F(Compress, MessagesAddedWhileTheModelAnswersStay) {
  const std::string id = add_session({ctxtest_msg("user", "u1"), ctxtest_msg("assistant", "a1"),
                                      ctxtest_msg("user", "u2"), ctxtest_msg("assistant", "a2")});
  // The model's server: a turn appends to the session while the summary is being written.
  fakes::FakeServer model;
  model.on("POST", "/v1/chat/completions", [&](net::ServerRequest&) {
    {
      auto store = ctx->sessions.lock();
      store->sessions.back().messages.push_back(ctxtest_msg("user", "late question"));
      store->sessions.back().messages.push_back(ctxtest_msg("assistant", "late answer"));
    }
    return net::ServerResponse::json(
        {{"choices", json::array({{{"index", 0}, {"finish_reason", "stop"},
                                   {"message", {{"role", "assistant"}, {"content", "S"}}}}})}});
  });
  model.start();
  ctx->ai_config.lock()->providers[0].base_url = model.base_url() + "/v1";
  ipc::Answer a = call("compress_session", {{"sessionId", id}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["summary"], "S");
  EXPECT_EQ(a.value["messages_before"], 6);
  auto now = stored(id);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].role, "system");
  EXPECT_EQ(now[1].content, "late question");
  EXPECT_EQ(now[2].content, "late answer");
  EXPECT_EQ(a.value["messages"].size(), 3u);
}

// ---- Connectivity test ----------------------------------------------------------------------

namespace {

// A stand-in for the local API: health open, tools behind the client key and, while asked for,
// the access password. Records the headers the tools route saw.
struct ApiStandIn {
  net::Server server;
  std::mutex mu;
  std::vector<net::Headers> seen;
  std::string key = "qav_right";
  std::optional<std::string> password;

  ApiStandIn() {
    server.router().get("/api/health", [](net::ServerRequest&) { return net::ServerResponse::json({{"ok", true}}); });
    server.router().get("/api/tools", [this](net::ServerRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r.headers);
      const bool key_ok = r.headers.value("authorization") == "Bearer " + key;
      const bool pw_ok = !password || r.headers.value("x-access-password") == *password;
      if (!key_ok) return net::ServerResponse::json({{"error", "unauthorized"}}, 401);
      if (!pw_ok) return net::ServerResponse::json({{"error", "forbidden"}}, 403);
      return net::ServerResponse::json({{"tools", json::array()}});
    });
  }
};

bool connectivity_has_ipv6_loopback() {
  net::Server probe;
  auto r = probe.start("::1", 0);
  probe.stop();
  return r.has_value();
}

}  // namespace

TEST_F(ContextCmds, ConnectivityAgainstTheLocalApi) {
  ApiStandIn api;
  auto port = api.server.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  {
    auto cfg = ctx->config.lock();
    cfg->host = "127.0.0.1";
    cfg->port = *port;
    cfg->client_key = "qav_right";
    cfg->access_password = "12345678";
    cfg->password_enabled = true;
  }
  // Both credentials accepted.
  api.password = "12345678";
  ipc::Answer a = call("test_connectivity", json::object());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, json({{"ok", true}, {"addr", addr}, {"message", "服务运行中，双重认证通过: http://" + addr}}));
  EXPECT_EQ(api.seen.back().value("x-access-password"), "12345678");
  // Wrong client key.
  ctx->config.lock()->client_key = "qav_wrong";
  EXPECT_EQ(call("test_connectivity", json::object()).error(), "认证异常: HTTP 401 Unauthorized");
  // Password switch off: no password header, whatever the configuration holds.
  {
    auto cfg = ctx->config.lock();
    cfg->client_key = "qav_right";
    cfg->password_enabled = false;
    cfg->access_password = "other";
  }
  api.password.reset();
  EXPECT_TRUE(call("test_connectivity", json::object()).ok);
  EXPECT_FALSE(api.seen.back().has("x-access-password"));
  // Server off.
  api.server.stop();
  EXPECT_EQ(call("test_connectivity", json::object()).error(), "无法连接 " + addr);
}

// Credentials never leave for a proxy named in the environment or for a redirect's target.
TEST_F(ContextCmds, ConnectivityUsesNoProxyAndFollowsNoRedirect) {
  fakes::RawServer elsewhere(fakes::RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  qav_test::ScopedEnv http_proxy("http_proxy", elsewhere.url(""));
  qav_test::ScopedEnv all_proxy("ALL_PROXY", elsewhere.url(""));
  qav_test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  qav_test::ScopedEnv no_proxy_uc("NO_PROXY", std::nullopt);
  uint16_t closed_port = 0;
  {
    fakes::RawServer gone([](fakes::RawConnection&) {});
    closed_port = gone.port();
  }
  {
    auto cfg = ctx->config.lock();
    cfg->host = "127.0.0.1";
    cfg->port = closed_port;
    cfg->client_key = "qav_secret";
    cfg->access_password = "87654321";
    cfg->password_enabled = true;
  }
  EXPECT_EQ(call("test_connectivity", json::object()).error(), "无法连接 127.0.0.1:" + std::to_string(closed_port));
  // A server that sends the credentials on elsewhere by a redirect.
  const std::string to = elsewhere.url("/api/tools");
  fakes::RawServer api([&](fakes::RawConnection& c) {
    auto r = c.read_request();
    if (!r) return;
    if (r->target == "/api/health") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    } else {
      c.write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  ctx->config.lock()->port = api.port();
  EXPECT_EQ(call("test_connectivity", json::object()).error(), "认证异常: HTTP 307 Temporary Redirect");
  EXPECT_EQ(api.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ContextCmds, ConnectivityOverIpv6Loopback) {
  if (!connectivity_has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  ApiStandIn api;
  auto port = api.server.start("::1", 0);
  ASSERT_TRUE(port) << port.error();
  {
    auto cfg = ctx->config.lock();
    cfg->host = "::1";
    cfg->port = *port;
    cfg->client_key = "qav_right";
    cfg->password_enabled = false;
  }
  const std::string addr = "[::1]:" + std::to_string(*port);
  ipc::Answer a = call("test_connectivity", json::object());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["addr"], addr);
  EXPECT_EQ(a.value["message"], "服务运行中，双重认证通过: http://" + addr);
}
