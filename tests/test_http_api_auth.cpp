// The credential decision of the HTTP API's request gate and the reading of the credentials.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "security/hash.hpp"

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
