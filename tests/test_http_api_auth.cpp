// The credential decision of the HTTP API's request gate, the reading of the credentials, and the
// records of refused requests under a flood (a real server on 127.0.0.1).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

config::Config with(std::string key, std::optional<std::string> password, bool password_enabled = true) {
  config::Config c;
  c.client_key = std::move(key);
  c.access_password = std::move(password);
  c.password_enabled = password_enabled;
  return c;
}

}  // namespace

TEST(CheckAuth, Table) {
  const auto normal = with("qav_k", "1234");
  const auto no_key = with("", "1234");
  const auto pw_off = with("qav_k", "1234", false);
  const auto pw_unset = with("qav_k", std::nullopt);
  const auto pw_empty = with("qav_k", "");
  struct Case {
    const config::Config* cfg;
    std::string path, bearer, query, password;
    uint16_t status;
  };
  const Case cases[] = {
      // Health is open, even without a configured key.
      {&no_key, "/api/health", "", "", "", 0},
      {&normal, "/api/health", "", "", "", 0},
      {&no_key, "/mcp", "qav_k", "", "", 503},
      {&no_key, "/nothing", "", "", "", 503},
      // The key, by header or query; either may carry it.
      {&normal, "/mcp", "qav_k", "", "", 0},
      {&normal, "/mcp", "", "qav_k", "", 0},
      {&normal, "/mcp", "wrong", "qav_k", "", 0},
      {&normal, "/mcp", "", "", "", 401},
      {&normal, "/mcp", "qav_", "", "", 401},
      {&normal, "/mcp", "qav_kk", "", "", 401},
      {&normal, "/mcp", "QAV_K", "", "", 401},
      // "/mcp" and "/v1/" skip the password; nothing else does.
      {&normal, "/v1/models", "qav_k", "", "", 0},
      {&normal, "/mcp/x", "qav_k", "", "", 401},
      {&normal, "/mcp/x", "qav_k", "", "1234", 0},
      {&normal, "/api/tools", "qav_k", "", "123", 401},
      {&normal, "/api/tools", "qav_k", "", "12345", 401},
      {&normal, "/api/tools", "", "", "1234", 401},
      {&pw_off, "/api/tools", "qav_k", "", "", 0},
      {&pw_unset, "/api/tools", "qav_k", "", "", 401},
      {&pw_empty, "/api/tools", "qav_k", "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_api::check_auth(*c.cfg, c.path, c.bearer, c.query, c.password), c.status)
        << c.path << " bearer=" << c.bearer << " query=" << c.query << " password=" << c.password;
  }
}

TEST(CheckAuth, ConstantTimeEqual) {
  EXPECT_TRUE(security::constant_time_equal("", ""));
  EXPECT_TRUE(security::constant_time_equal("qav_abc", "qav_abc"));
  EXPECT_FALSE(security::constant_time_equal("qav_abc", "qav_abd"));
  EXPECT_FALSE(security::constant_time_equal("qav_abc", "qav_ab"));
  EXPECT_FALSE(security::constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(ActorOf, NamesCallersWithoutWritingTheKey) {
  const std::string key = "qav_0123456789abcdef0123456789abcdef";
  const std::string actor = http_api::actor_of(key);
  ASSERT_EQ(actor.size(), std::string("agent:").size() + 8);
  EXPECT_TRUE(actor.starts_with("agent:"));
  EXPECT_EQ(key.find(actor.substr(6)), std::string::npos);
  EXPECT_EQ(actor, http_api::actor_of(key));
  EXPECT_NE(actor, http_api::actor_of("qav_0123456789abcdef0123456789abcdee"));
  EXPECT_EQ(http_api::actor_of(""), "agent:unknown");
  EXPECT_EQ(http_api::actor_of("qav_"), "agent:unknown");
  EXPECT_EQ(http_api::actor_of("密钥密钥"), "agent:unknown");  // four characters, twelve bytes
  EXPECT_NE(http_api::actor_of("qav_x"), "agent:unknown");
}

TEST(Credentials, ReadFromHeadersAndQuery) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    http_api::Credentials want;
  };
  const Case cases[] = {
      {{{"Authorization", "Bearer K"}}, "", {"K", "", ""}},
      {{{"authorization", "Bearer K"}}, "", {"K", "", ""}},
      {{{"Authorization", "bearer K"}}, "", {"", "", ""}},
      {{{"Authorization", "Bearer  K"}}, "", {" K", "", ""}},
      {{{"Authorization", "Basic K"}}, "", {"", "", ""}},
      {{{"Authorization", "Bearer K\x01"}}, "", {"", "", ""}},
      {{{"Authorization", "Bearer Kä"}}, "", {"", "", ""}},
      {{}, "a=1&key=K", {"", "K", ""}},
      {{}, "key=K&b=2", {"", "K", ""}},
      {{}, "key=K%31", {"", "K%31", ""}},
      {{}, "akey=K&key=L&key=M", {"", "L", ""}},
      {{}, "key=", {"", "", ""}},
      {{{"X-Access-Password", "12345678"}}, "", {"", "", "12345678"}},
      {{{"X-Access-Password", "pw\t1"}}, "", {"", "", "pw\t1"}},
  };
  for (const auto& c : cases) {
    net::ServerRequest req;
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    req.raw_query = c.query;
    auto got = http_api::credentials_of(req);
    EXPECT_EQ(got.bearer, c.want.bearer) << c.query;
    EXPECT_EQ(got.query_key, c.want.query_key) << c.query;
    EXPECT_EQ(got.password, c.want.password) << c.query;
  }
}

namespace {

std::vector<audit::AuditEntry> refusals(state::Ctx& ctx) {
  std::vector<audit::AuditEntry> out;
  for (const auto& e : ctx.audit.get().entries)
    if (e.action == "http.auth_failed") out.push_back(e);
  return out;
}

// How many refused requests the records stand for.
uint64_t refused_requests(const std::vector<audit::AuditEntry>& records) {
  uint64_t n = 0;
  for (const auto& e : records) n += e.detail.value("count", uint64_t{1});
  return n;
}

}  // namespace

// A flood of refused requests with 60 KB paths: each answered 401, the records count them in a
// handful of writes with short targets, and other peers' and reasons' refusals show at once.
TEST(AuthFailures, AFloodOfRefusalsIsCountedInFewShortRecords) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  {
    auto cfg = ctx->config.lock();
    cfg->client_key = "qav_right";
    cfg->access_password = "pw";
  }
  net::Server server{http_api::build_router(ctx)};
  ASSERT_TRUE(server.start("127.0.0.1", 0));

  const std::string path = "/" + std::string(60 * 1000, 'p');
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qav_wrong\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  testsupport::RawClient flood;
  ASSERT_TRUE(flood.connect(server.port()));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(flood.send(request));
    const std::string res = flood.read_response();
    ASSERT_TRUE(res.starts_with("HTTP/1.1 401 ")) << i << ": " << res.substr(0, 200);
    ASSERT_TRUE(res.ends_with(R"({"error":{"code":"invalid_api_key","message":"无效的 API Key（QAV Client Key）","type":"invalid_request_error"}})"))
        << res.substr(0, 300);
    if (i == 0) {
      // The first is recorded at once, as it came, but for its target.
      auto first = refusals(*ctx);
      ASSERT_EQ(first.size(), 1u);
      EXPECT_EQ(first[0].actor, http_api::actor_of("qav_wrong"));
      EXPECT_EQ(first[0].target, path.substr(0, 256));
      EXPECT_EQ(first[0].detail, (Json{{"reason", "client_key"}}));
      EXPECT_FALSE(first[0].ok);
    }
  }
  // Meanwhile another peer, and another reason of the same peer, are recorded at once.
  for (auto [from, auth] : {std::pair{"127.0.0.2", "qav_other"}, std::pair{"127.0.0.1", "qav_right"}}) {
    testsupport::RawClient c;
    ASSERT_TRUE(c.connect(server.port(), "127.0.0.1", from));
    ASSERT_TRUE(c.send(std::string("GET /api/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + auth + "\r\n\r\n"));
    EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 401 "));
  }
  size_t other_peer = 0, other_reason = 0;
  for (const auto& e : refusals(*ctx)) {
    if (e.actor == http_api::actor_of("qav_other") && e.detail == Json{{"reason", "client_key"}}) ++other_peer;
    if (e.actor == http_api::actor_of("qav_right") && e.detail == Json{{"reason", "access_password"}}) ++other_reason;
  }
  EXPECT_EQ(other_peer, 1u);
  EXPECT_EQ(other_reason, 1u);

  // Once the counting window has passed, every refusal is accounted for.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (refused_requests(refusals(*ctx)) < 302 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  auto records = refusals(*ctx);
  EXPECT_EQ(refused_requests(records), 302u);
  // About one record a second for the flooding peer, plus the two others.
  EXPECT_LE(records.size(), static_cast<size_t>(2 * seconds + 4));
  for (const auto& e : records) {
    EXPECT_LE(util::char_count(e.target), 256u);
    if (e.detail.contains("count")) {
      EXPECT_EQ(e.target, path.substr(0, 256));
    }
  }
  // The log on disk stays small (the journal folded in first: its file is written a moment later).
  ctx->flush_deferred();
  EXPECT_LT(std::filesystem::file_size(dir.path() / "audit.json"), 64u * 1024);
  // And the server still serves.
  testsupport::RawClient ok;
  ASSERT_TRUE(ok.connect(server.port()));
  ASSERT_TRUE(ok.send("GET /nothing HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qav_right\r\nX-Access-Password: pw\r\n\r\n"));
  EXPECT_TRUE(ok.read_response().starts_with("HTTP/1.1 404 "));
}

// Counts still open when the gate goes are written, not lost.
TEST(AuthFailures, OpenCountsAreWrittenWhenTheGateGoes) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  {
    http_api::AuthFailures failures(ctx, 1h);
    for (int i = 0; i < 5; ++i) failures.refused("10.0.0.1", "agent:unknown", "/a", "client_key");
    failures.refused("10.0.0.1", "agent:unknown", "/b", "access_password");
    EXPECT_EQ(refused_requests(refusals(*ctx)), 2u);
  }
  auto records = refusals(*ctx);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].detail, (Json{{"count", 4}, {"reason", "client_key"}}));
  EXPECT_EQ(records[2].target, "/a");
}
