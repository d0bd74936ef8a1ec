// Port discovery: range checks, ports that are no MCP server, real servers found in port order,
// and a full 2048-port scan under the usual limit of 1024 open files.
//
// Scans of many ports use an address of their own in 127.0.0.0/8: servers of other tests listen
// on 127.0.0.1 and must not be probed.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "commands/mcp.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/raw_server.hpp"
#include "mcp/discover.hpp"
#include "state/ctx.hpp"
#include "support/node_mcp.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/ids.hpp"

using util::json::Json;

namespace {

std::string own_loopback_address() {
  return fmt::format("127.{}.{}.{}", util::random_range(1, 254), util::random_range(1, 254), util::random_range(2, 254));
}

// Lowers the soft limit of open files for the life of the object.
struct FileLimit {
  rlimit saved{};
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lower = saved;
    lower.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

struct Discovery : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
};

}  // namespace

TEST_F(Discovery, RangeChecks) {
  EXPECT_EQ(commands::mcp_discover(*ctx, "", 9000, 8000), Result<Json>(fail("端口范围无效（结束 < 开始）")));
  EXPECT_EQ(commands::mcp_discover(*ctx, "", 1000, 3048), Result<Json>(fail("一次最多扫描 2048 个端口")));
  EXPECT_EQ(mcp::discover("localhost", 65535, 0), Result<std::vector<mcp::Discovered>>(fail("端口范围无效（结束 < 开始）")));
  auto closed = testsupport::free_loopback_port();
  EXPECT_EQ(commands::mcp_discover(*ctx, "127.0.0.1", closed, closed),
            Result<Json>(Json{{"scanned", 1}, {"servers", Json::array()}}));
}

namespace {

// Answers the handshake as an MCP server named `name` does.
net::ServerResponse handshake_answer(net::ServerRequest& req, const std::string& name) {
  if (Json::parse(req.body)["method"] == "notifications/initialized") return net::ServerResponse::empty(202);
  auto r = net::ServerResponse::json(
      Json{{"id", Json::parse(req.body)["id"]},
           {"result", {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", name}, {"version", "0.1"}}}}}});
  r.headers.set("Mcp-Session-Id", "s-1");
  return r;
}

}  // namespace

TEST_F(Discovery, OnlyServersThatCompleteTheHandshakeAreListed) {
  fakes::FakeServer mcp_fake;
  mcp_fake.on("POST", "/", [](net::ServerRequest& req) { return handshake_answer(req, "Fake"); });
  mcp_fake.start();
  // The usual path is tried when the root is not served; the URL that answered is reported.
  fakes::FakeServer at_path;
  at_path.on("POST", "/mcp", [](net::ServerRequest& req) { return handshake_answer(req, "AtPath"); });
  at_path.start();
  fakes::FakeServer plain_http;  // answers 404 to everything
  plain_http.start();
  fakes::RawServer hangs_up([](fakes::RawConnection& c) { c.close(); });
  const uint16_t p = mcp_fake.port();

  // A blank host scans 127.0.0.1.
  auto found = commands::mcp_discover(*ctx, "   ", p, p);
  ASSERT_TRUE(found) << found.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(*found, (Json{{"scanned", 1},
                          {"servers", {{{"name", "Fake"}, {"protocol", "2025-03-26"}, {"session", "s-1"}, {"url", url},
                                        {"version", "0.1"}}}}}));
  // The handshake, then the end of the session it opened, nothing else.
  ASSERT_EQ(mcp_fake.request_count(), 3u);
  EXPECT_EQ(mcp_fake.requests()[0].target, "/");
  EXPECT_EQ(mcp_fake.requests()[2].method, "DELETE");
  EXPECT_EQ(mcp_fake.requests()[2].headers.value("mcp-session-id"), "s-1");

  for (uint16_t port : {plain_http.port(), hangs_up.port(), testsupport::free_loopback_port()}) {
    auto none = mcp::discover("127.0.0.1", port, port);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty()) << port;
    EXPECT_FALSE(mcp::probe_port("127.0.0.1", port)) << port;
  }
  // Each probe: the connection test, then a connection for each path's handshake.
  EXPECT_EQ(hangs_up.connections(), 6);
  EXPECT_EQ(plain_http.requests_to("/").size(), 2u);
  EXPECT_EQ(plain_http.requests_to("/mcp").size(), 2u);
  auto probed = mcp::probe_port(" 127.0.0.1 ", p);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->url, url);

  auto path = mcp::discover("127.0.0.1", at_path.port(), at_path.port());
  ASSERT_TRUE(path) << path.error();
  ASSERT_EQ(path->size(), 1u);
  EXPECT_EQ((*path)[0].url, "http://127.0.0.1:" + std::to_string(at_path.port()) + "/mcp");
  EXPECT_EQ((*path)[0].name, "AtPath");
  EXPECT_EQ(at_path.requests()[0].target, "/");
}

TEST_F(Discovery, RealServersComeInPortOrderAlsoInAFullScan) {
  if (auto why = testsupport::node_mcp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string host = own_loopback_address();
  // The lower port answers last.
  testsupport::NodeMcpServer low({.json = false, .host = host, .name = "low", .delay_ms = 400});
  ASSERT_NE(low.port(), 0) << low.error();
  ASSERT_LT(low.port(), 65000);
  testsupport::NodeMcpServer high(
      {.json = true, .host = host, .port = static_cast<uint16_t>(low.port() + 1), .next_free = true, .name = "high"});
  ASSERT_NE(high.port(), 0) << high.error();

  auto names = [](const std::vector<mcp::Discovered>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name + "@" + d.url);
    return out;
  };
  const std::vector<std::string> expected = {"low@" + low.url(""), "high@" + high.url("")};
  auto near = mcp::discover(host, low.port() - 3, high.port() + 3);
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(names(*near), expected);
  for (const auto& d : *near) {
    EXPECT_EQ(d.version, "1.2.3");
    EXPECT_EQ(d.protocol, "2025-03-26");
    EXPECT_FALSE(d.session.empty());
  }

  // 2048 ports with at most 1024 files open: every socket of the scan must fit.
  const unsigned lo = std::min<unsigned>(std::max<unsigned>(1, low.port() - 1000), 65535 - 2047);
  ASSERT_LE(lo, low.port());
  ASSERT_GE(lo + 2047u, high.port());
  FileLimit limit(1024);
  auto full = commands::mcp_discover(*ctx, host, static_cast<uint16_t>(lo), static_cast<uint16_t>(lo + 2047));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["scanned"], 2048);
  std::vector<std::string> got;
  for (const auto& s : (*full)["servers"]) got.push_back(s["name"].get<std::string>() + "@" + s["url"].get<std::string>());
  EXPECT_EQ(got, expected);
}

TEST_F(Discovery, IPv6AddressesAreBracketed) {
  if (auto why = testsupport::node_mcp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NodeMcpServer v6({.json = true, .host = "::1"});
  if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
  const std::string url = "http://[::1]:" + std::to_string(v6.port());
  auto found = mcp::discover("::1", v6.port(), v6.port());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].url, url);
  auto probed = mcp::probe_port("[::1]", v6.port());
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->url, url);
}
