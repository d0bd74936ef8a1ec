// Restarts of the local HTTP API: disabled, on the configured port, the port switch when it is
// busy (saved, audited, announced), the system's port when all fallbacks are busy, the device
// registration, and serialised restarts that leave nothing listening when switched off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "http_api/server.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

// A listening socket holding a loopback port (no address reuse: it holds it for sure).
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(PortHolder&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// `count` consecutive loopback ports, all held. They are looked for below the range the system
// hands out for connections: a machine that opens many connections (other suites beside this
// one) leaves ports of that range in TIME_WAIT everywhere, and a free run of fifty is then rare.
std::vector<PortHolder> hold_run(size_t count) {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const unsigned first = 10000, last = low > first + 2 * count ? low - count : 65535 - count;
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(first, last)(pick));
    std::vector<PortHolder> run;
    for (size_t i = 0; i < count; ++i) {
      PortHolder h(static_cast<uint16_t>(base + i));
      if (!h.ok()) break;
      run.push_back(std::move(h));
    }
    if (run.size() == count) return run;
  }
  return {};
}

bool port_accepts(uint16_t port) {
  testsupport::RawClient c;
  return c.connect(port);
}

struct ServerFixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  http_api::RestartOptions options;
  int tray_refreshes = 0;
  std::vector<Json> switched;
  events::Subscription sub;

  ServerFixture() {
    {
      auto c = ctx->config.lock();
      c->remote_enabled = true;
      c->host = "127.0.0.1";
      c->client_key = "qav_serverkey";
      c->device_key = "qavdev_already";  // no registration, so no lookups
    }
    options.port_switched = [this] { ++tray_refreshes; };
    options.loop_threads = 1;
    sub = ctx->events.subscribe("remote-port-switched", [this](const std::string&, const Json& p) { switched.push_back(p); });
  }
  ~ServerFixture() { http_api::stop_server(*ctx); }

  void set_port(uint16_t port) { ctx->config.lock()->port = port; }
  std::vector<audit::AuditEntry> records(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    for (auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
  Json config_file() { return Json::parse(*util::read_file(dir.path() / "config.json")); }
};

}  // namespace

TEST(ApiServer, DisabledClosesThePortAndKeptAliveConnections) {
  ServerFixture f;
  f.set_port(0);
  auto addr = http_api::restart_server(f.ctx, f.options);
  ASSERT_TRUE(addr) << addr.error();
  const uint16_t port = http_api::serving_port(*f.ctx);
  ASSERT_NE(port, 0);
  EXPECT_EQ(*addr, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(f.ctx->switched_from.get(), std::nullopt);
  EXPECT_EQ(f.ctx->config.get().port, 0);  // the system's choice is not saved
  EXPECT_TRUE(f.records("remote.port_switch").empty());

  testsupport::RawClient kept;
  ASSERT_TRUE(kept.connect(port));
  ASSERT_TRUE(kept.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(kept.read_response().starts_with("HTTP/1.1 "));

  f.ctx->config.lock()->remote_enabled = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto off = http_api::restart_server(f.ctx, f.options);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "disabled");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(http_api::serving_port(*f.ctx), 0);
  EXPECT_FALSE(port_accepts(port));
  kept.read_to_eof(30s);
  EXPECT_TRUE(kept.eof());
}

TEST(ApiServer, ABusyPortSwitchesToTheNextFreeOne) {
  ServerFixture f;
  auto held = hold_run(1);
  ASSERT_EQ(held.size(), 1u);
  const uint16_t busy = held[0].port();
  f.set_port(busy);
  const uint64_t revision = f.ctx->config.get().revision;
  auto addr = http_api::restart_server(f.ctx, f.options);
  ASSERT_TRUE(addr) << addr.error();
  const uint16_t to = http_api::serving_port(*f.ctx);
  // The next port is taken unless something else holds it by chance.
  EXPECT_GT(to, busy);
  EXPECT_LE(to, busy + 50);
  EXPECT_EQ(*addr, "127.0.0.1:" + std::to_string(to));
  EXPECT_TRUE(port_accepts(to));

  const Json saved = f.config_file();
  EXPECT_EQ(saved["port"], to);
  EXPECT_EQ(saved["revision"], revision + 1);
  EXPECT_EQ(f.ctx->switched_from.get(), busy);
  auto audit = f.records("remote.port_switch");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].detail, (Json{{"from", busy}, {"to", to}}));
  EXPECT_EQ(audit[0].actor, "local-user");
  EXPECT_EQ(audit[0].target, "config");
  ASSERT_EQ(f.switched.size(), 1u);
  EXPECT_EQ(f.switched[0], (Json{{"addr", "127.0.0.1:" + std::to_string(to)}, {"from", busy}, {"to", to}}));
  EXPECT_EQ(f.tray_refreshes, 1);

  // The next restart binds the saved port first and forgets the switch.
  auto again = http_api::restart_server(f.ctx, f.options);
  ASSERT_TRUE(again);
  EXPECT_EQ(http_api::serving_port(*f.ctx), to);
  EXPECT_EQ(f.ctx->switched_from.get(), std::nullopt);
  EXPECT_EQ(f.records("remote.port_switch").size(), 1u);
}

// A switch that "config.json" cannot take (the file at its bound) is not kept: the server listens
// on the new port, but memory and the file keep the configured one, and the audit record and
// standard error say that the switch was not saved.
TEST(ApiServer, APortSwitchTheFileCannotTakeIsNotKept) {
  ServerFixture f;
  auto held = hold_run(1);
  ASSERT_EQ(held.size(), 1u);
  const uint16_t busy = held[0].port();
  f.ctx->config.with([&](config::Config& c) {
    c.port = busy;
    c.revision = 9;  // the switch adds a digit to it
    c.system_prompt.assign(state::kSettingsFileLimit - config::to_file_text(c).size(), 'p');
  });
  f.ctx->config.write_unchecked();
  const std::string before = *util::read_file(f.dir.path() / "config.json");
  ASSERT_EQ(before.size(), state::kSettingsFileLimit);
  testing::internal::CaptureStderr();
  auto addr = http_api::restart_server(f.ctx, f.options);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(addr) << addr.error();
  const uint16_t to = http_api::serving_port(*f.ctx);
  EXPECT_NE(to, busy);
  EXPECT_TRUE(port_accepts(to));
  EXPECT_EQ(*util::read_file(f.dir.path() / "config.json"), before);
  EXPECT_EQ(config::to_file_text(f.ctx->config.get()), before);
  const std::string refusal = state::settings_too_large("config.json");
  auto audit = f.records("remote.port_switch");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_FALSE(audit[0].ok);
  EXPECT_EQ(audit[0].detail, (Json{{"error", refusal}, {"from", busy}, {"to", to}}));
  EXPECT_NE(err.find("[QAV] port switch not saved: " + refusal), std::string::npos) << err;
}

TEST(ApiServer, AllFallbackPortsBusyTakesTheSystemsPort) {
  ServerFixture f;
  auto held = hold_run(51);
  ASSERT_EQ(held.size(), 51u);
  const uint16_t busy = held[0].port();
  f.set_port(busy);
  auto addr = http_api::restart_server(f.ctx, f.options);
  ASSERT_TRUE(addr) << addr.error();
  const uint16_t to = http_api::serving_port(*f.ctx);
  EXPECT_TRUE(to < busy || to > busy + 50) << to;
  EXPECT_EQ(f.config_file()["port"], to);
  EXPECT_EQ(f.records("remote.port_switch").at(0).detail, (Json{{"from", busy}, {"to", to}}));
}

TEST(ApiServer, BindFailuresAreReported) {
  ServerFixture f;
  f.ctx->config.lock()->host = "203.0.113.1";  // no interface of this machine has it
  f.set_port(8600);
  auto r = http_api::restart_server(f.ctx, f.options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "绑定 203.0.113.1:8600 失败: Cannot assign requested address");
  EXPECT_EQ(http_api::serving_port(*f.ctx), 0);
}

TEST(ApiServer, RegistersTheDeviceOnceWithoutAPublicAddress) {
  ServerFixture f;
  f.set_port(0);
  f.ctx->config.lock()->device_key.reset();
  std::atomic<int> fetches{0};
  state::device::Registration reg;
  reg.collect = [] { return state::device::DeviceFp{"cpu-x", "gpu-y", "serial-z", 16}; };
  reg.fetch = [&](const std::string&, std::stop_token) -> Result<std::string> {
    ++fetches;
    return std::string("<html>no</html>");
  };
  reg.now = [] { return int64_t{1700000000}; };
  f.options.registration = reg;
  ASSERT_TRUE(http_api::restart_server(f.ctx, f.options));
  auto key = f.ctx->config.get().device_key;
  ASSERT_TRUE(key && key->starts_with("qavdev_"));
  auto records = f.records("device.registered");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].detail["pub_ip"], "unresolved");
  EXPECT_EQ(records[0].detail["ram_gb"], 16);
  const int asked = fetches.load();
  EXPECT_GT(asked, 0);
  // A stored key is kept: no lookups, no record.
  ASSERT_TRUE(http_api::restart_server(f.ctx, f.options));
  EXPECT_EQ(fetches.load(), asked);
  EXPECT_EQ(f.records("device.registered").size(), 1u);
  EXPECT_EQ(f.ctx->config.get().device_key, key);
}

// Restarts racing each other leave one server; switching off then leaves nothing listening.
TEST(ApiServer, RacingRestartsLeaveOneServerAndOffLeavesNone) {
  ServerFixture f;
  f.set_port(0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (http_api::restart_server(f.ctx, f.options)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  const uint16_t port = http_api::serving_port(*f.ctx);
  EXPECT_TRUE(port_accepts(port));
  f.ctx->config.lock()->remote_enabled = false;
  ASSERT_EQ(http_api::restart_server(f.ctx, f.options).value_or(""), "disabled");
  EXPECT_FALSE(port_accepts(port));
}
