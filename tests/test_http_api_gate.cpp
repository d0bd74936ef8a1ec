// The whole request gate of the HTTP API in front of its real routes, driven with curl on
// 127.0.0.1: every refusal row with its body and audit record, the relayed channel's signatures
// and replays, the block list, the text-only filter of relayed answers, and path spellings that
// must never reach a handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "security/qavsign.hpp"
#include "state/ctx.hpp"
#include "state/device.hpp"
#include "support/curl.hpp"
#include "support/h2_client.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using util::json::Json;

namespace {

constexpr const char* kGateKey = "qav_gatekey123456";
constexpr const char* kGateDevice = "qavdev_0123456789abcdef";

int64_t gate_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The headers the relay client adds to a request it replays, signed for `method` and `path`.
std::vector<std::string> relay_headers(const std::string& method, const std::string& path, const std::string& ip,
                                       const std::string& pfx, const std::string& rid, const std::string& nonce,
                                       std::optional<int64_t> ts = std::nullopt) {
  const int64_t t = ts.value_or(gate_now());
  const std::string sign = security::qavsign_sign(kGateKey, state::device::sig_material(kGateDevice), rid, method,
                                                  path, t, nonce);
  return {"-H", "x-qav-via: relay",         "-H", "x-qav-client-ip: " + ip, "-H", "x-qav-permit-pfx: " + pfx,
          "-H", "x-qav-rid: " + rid,        "-H", "x-qav-ts: " + std::to_string(t),
          "-H", "x-qav-nonce: " + nonce,    "-H", "x-qav-sign: " + sign};
}

struct GateFixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;

  explicit GateFixture(std::optional<net::Router> router = std::nullopt) {
    {
      auto c = ctx->config.lock();
      c->client_key = kGateKey;
      c->access_password = "pw";
      c->device_key = kGateDevice;
      c->ip_blocklist = std::vector<std::string>{"127.0.0.3", "2001:db8::1"};
    }
    server.emplace(router ? std::move(*router) : http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~GateFixture() { server->stop(); }

  testsupport::CurlResult call(const std::string& method, const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), {"-X", method, "--path-as-is"});
    if (method == "HEAD") args = {"-I", "--path-as-is"};
    return testsupport::curl(server->base_url() + path, args);
  }
  std::vector<audit::AuditEntry> records() {
    ctx->flush_deferred();
    auto log = ctx->audit.lock();
    return {log->entries.begin(), log->entries.end()};
  }
};

const std::vector<std::string> kWithKey = {"-H", std::string("Authorization: Bearer ") + kGateKey};
const std::vector<std::string> kWithKeyAndPassword = {"-H", std::string("Authorization: Bearer ") + kGateKey, "-H",
                                                      "x-access-password: pw"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Each row: one request, its status and exact body, and the one audit record it leaves (or none).
// Refusals of one kind from one address within a second are counted in one record, so a row
// that repeats an earlier row's kind comes from another loopback address.
TEST(Gate, EveryRowAnswersAndRecordsAsItShould) {
  GateFixture f;
  const std::string actor = http_api::actor_of(kGateKey);
  const std::string old_ts_nonce = "nonceold1";
  struct Row {
    std::string name, method, path;
    std::vector<std::string> args;
    int status;
    std::string body;                // exact, "" to skip
    std::string action;              // "" → no record
    Json detail;
    std::string record_actor;
  };
  const std::string kModels =
      R"({"data":[{"created":0,"id":"qav","object":"model","owned_by":"qav"},{"created":0,"id":"qav","object":"model","owned_by":"qav"}],"object":"list"})";
  const std::vector<Row> rows = {
      {"health needs nothing and is not recorded", "GET", "/api/health", {}, 200, "", "", {}, ""},
      {"no key", "GET", "/api/tools", {}, 401,
       R"({"error":{"code":"invalid_api_key","message":"无效的 API Key（QAV Client Key）","type":"invalid_request_error"}})",
       "http.auth_failed", {{"reason", "client_key"}}, "agent:unknown"},
      {"key without password", "GET", "/api/tools", kWithKey, 401, R"({"error":"访问密码错误或缺失（需 X-Access-Password 头）"})",
       "http.auth_failed", {{"reason", "access_password"}}, actor},
      {"admitted", "GET", "/api/update/status", kWithKeyAndPassword, 200, "", "http.request", {{"method", "GET"}}, actor},
      {"v1 skips the password", "GET", "/v1/models", kWithKey, 200, kModels, "http.request", {{"method", "GET"}}, actor},
      {"relayed debug prefix", "GET", "/api/debugger", plus(kWithKeyAndPassword, {"-H", "x-qav-via: relay"}), 403,
       R"({"error":"sensitive endpoint not available over relay channel"})", "http.channel_sensitive", Json::object(), actor},
      {"relayed qr", "GET", "/api/qr", plus(kWithKeyAndPassword, {"-H", "x-qav-via: relay", "--interface", "127.0.0.4"}), 403,
       R"({"error":"sensitive endpoint not available over relay channel"})", "http.channel_sensitive", Json::object(), actor},
      {"relayed tools", "GET", "/api/tools", plus(kWithKeyAndPassword, {"-H", "x-qav-via: relay"}), 403,
       R"j({"error":"relay tunnel is chat-only (command & reply)"})j", "http.relay_path_denied", Json::object(), actor},
      {"relayed chat with a slash", "POST", "/v1/chat/completions/",
       plus(kWithKey, {"-H", "x-qav-via: relay", "--interface", "127.0.0.4"}), 403,
       R"j({"error":"relay tunnel is chat-only (command & reply)"})j", "http.relay_path_denied", Json::object(), actor},
      {"relayed without addresses", "GET", "/v1/models", plus(kWithKey, {"-H", "x-qav-via: relay"}), 403,
       R"({"error":"source ip inconsistent with permit"})", "http.relay_ip_mismatch", {{"ip", ""}, {"pfx", ""}}, actor},
      {"relayed with a trailing dot", "GET", "/v1/models",
       plus(kWithKey, {"-H", "x-qav-via: relay", "-H", "x-qav-client-ip: 192.168.1.7", "-H", "x-qav-permit-pfx: 192.168.1.",
                       "--interface", "127.0.0.4"}),
       403, R"({"error":"source ip inconsistent with permit"})", "http.relay_ip_mismatch",
       {{"ip", "192.168.1.7"}, {"pfx", "192.168.1."}}, actor},
      {"relayed unsigned", "GET", "/v1/models",
       plus(kWithKey, {"-H", "x-qav-via: relay", "-H", "x-qav-client-ip: 192.168.1.7", "-H", "x-qav-permit-pfx: 192.168.1",
                       "-H", "x-qav-rid: r0"}),
       403, R"({"error":"channel signature invalid: malformed signature"})", "http.channel_denied",
       {{"reason", "malformed signature"}, {"rid", "r0"}}, actor},
      {"relayed old signature", "GET", "/v1/models",
       plus(kWithKey, relay_headers("GET", "/v1/models", "192.168.1.7", "192.168.1", "r1", old_ts_nonce, gate_now() - 3600)),
       403, R"({"error":"channel signature invalid: timestamp out of window"})", "http.channel_denied",
       {{"reason", "timestamp out of window"}, {"rid", "r1"}}, actor},
      {"relayed signed for another path", "GET", "/v1/models",
       plus(kWithKey, relay_headers("GET", "/api/chat", "192.168.1.7", "192.168.1", "r2", "nonce0002")), 403,
       R"({"error":"channel signature invalid: signature mismatch"})", "http.channel_denied",
       {{"reason", "signature mismatch"}, {"rid", "r2"}}, actor},
      {"relayed and signed", "GET", "/v1/models", plus(kWithKey, relay_headers("GET", "/v1/models", "192.168.1.7", "192.168.1", "r3", "nonce0003")),
       200, kModels, "http.request", {{"method", "GET"}}, actor},
      {"the same rid and nonce again", "GET", "/v1/models",
       plus(kWithKey, relay_headers("GET", "/v1/models", "192.168.1.7", "192.168.1", "r3", "nonce0003")), 403,
       R"({"error":"channel nonce replayed"})", "http.channel_replay", {{"rid", "r3"}}, actor},
      {"the same nonce with another rid", "GET", "/v1/models",
       plus(kWithKey, relay_headers("GET", "/v1/models", "192.168.1.7", "192.168.1", "r4", "nonce0003")), 200, kModels, "http.request",
       {{"method", "GET"}}, actor},
      {"relayed client blocked, in its canonical form", "GET", "/v1/models",
       plus(kWithKey, relay_headers("GET", "/v1/models", "2001:0DB8:0:0:0:0:0:1", "2001:0DB8:0:0", "r5", "nonce0005")), 403,
       R"({"error":"client ip blocked"})", "http.ip_blocked", {{"ip", "2001:db8::1"}}, actor},
      {"peer blocked", "GET", "/api/tools", plus(kWithKeyAndPassword, {"--interface", "127.0.0.3"}), 403,
       R"({"error":"client ip blocked"})", "http.ip_blocked", {{"ip", "127.0.0.3"}}, actor},
      {"relayed chat needs the password too", "POST", "/api/chat",
       plus(kWithKey, plus(relay_headers("POST", "/api/chat", "192.168.1.7", "192.168.1", "r6", "nonce0006"), {"--interface", "127.0.0.5"})), 401,
       R"({"error":"访问密码错误或缺失（需 X-Access-Password 头）"})", "http.auth_failed", {{"reason", "access_password"}}, actor},
  };
  size_t seen = f.records().size();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.call(row.method, row.path, row.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, row.status);
    if (!row.body.empty()) { EXPECT_EQ(r.body, row.body); }
    auto all = f.records();
    if (row.action.empty()) {
      EXPECT_EQ(all.size(), seen);
    } else {
      ASSERT_EQ(all.size(), seen + 1);
      const auto& e = all.back();
      EXPECT_EQ(e.action, row.action);
      EXPECT_EQ(e.detail, row.detail);
      EXPECT_EQ(e.actor, row.record_actor);
      EXPECT_EQ(e.target, row.path);
      EXPECT_EQ(e.ok, row.action == "http.request");
    }
    seen = all.size();
  }
}

TEST(Gate, WithoutAClientKeyEverythingButHealthIs503AndUnrecorded) {
  GateFixture f;
  f.ctx->config.lock()->client_key.clear();
  for (const char* path : {"/api/tools", "/mcp", "/v1/models", "/nothing"}) {
    auto r = f.call("GET", path, kWithKeyAndPassword);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, R"({"error":"QAV 尚未配置 Client Key，远程访问已禁用"})");
  }
  EXPECT_EQ(f.call("GET", "/api/health", {}).status, 200);
  EXPECT_TRUE(f.records().empty());
}

// With the channel guard off a relayed request needs no signature, and the block list looks at
// the connection's peer, not at the address the relay names.
TEST(Gate, ChannelGuardOffSkipsTheSignatureAndBlocksByPeer) {
  GateFixture f;
  f.ctx->config.lock()->channel_guard = false;
  const auto relayed = [](const char* ip) {
    return plus(kWithKey, {"-H", "x-qav-via: relay", "-H", std::string("x-qav-client-ip: ") + ip, "-H",
                           std::string("x-qav-permit-pfx: ") + http_api::ip_prefix(ip)});
  };
  EXPECT_EQ(f.call("GET", "/v1/models", relayed("2001:db8::1")).status, 200);
  auto blocked = f.call("GET", "/v1/models", plus(relayed("192.168.1.7"), {"--interface", "127.0.0.3"}));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(f.records().back().detail, (Json{{"ip", "127.0.0.3"}}));
}

// Relayed answers pass only as JSON or text; the handler has run by then. Answers to requests
// that are not relayed are never filtered. An answer that comes later is checked as it comes.
TEST(Gate, RelayedAnswersAreTextOnly) {
  qav_test::TempDir unused;
  // Set once the server runs; the lock orders that for the server's threads.
  struct Late {
    std::mutex mu;
    std::shared_ptr<state::Ctx> ctx;
    std::unique_ptr<http_api::AuthFailures> failures;
    std::string next_type;
    bool later = false;
  };
  auto late = std::make_shared<Late>();
  std::atomic<int> handled{0};
  net::Router router;
  router.use([late](net::ServerRequest& req, const net::Next& next) {
    std::unique_lock g(late->mu);
    auto& ctx = *late->ctx;
    auto& failures = *late->failures;
    g.unlock();
    return http_api::auth(ctx, failures, req, next);
  });
  router.get("/api/health", [&](net::ServerRequest&) {
    ++handled;
    net::ServerResponse res(200);
    res.body = "x";
    std::lock_guard g(late->mu);
    if (!late->next_type.empty()) res.headers.set("content-type", late->next_type);
    if (!late->later) return res;
    return net::ServerResponse::later([res](net::Reply reply) { std::thread([reply, res] { reply(res); }).detach(); });
  });
  GateFixture f(std::move(router));
  {
    std::lock_guard g(late->mu);
    late->ctx = f.ctx;
    late->failures = std::make_unique<http_api::AuthFailures>(f.ctx);
  }
  f.ctx->config.lock()->channel_guard = false;
  const std::vector<std::string> relayed = {"-H", "x-qav-via: relay", "-H", "x-qav-client-ip: 10.1.2.3", "-H",
                                            "x-qav-permit-pfx: 10.1.2"};
  struct Case {
    std::string type;
    bool relayed;
    int status;
  } cases[] = {{"image/png", true, 415},
               {"Text/Plain; charset=utf-8", true, 200},
               {"application/json; charset=utf-8", true, 200},
               {"text/event-stream", true, 200},
               {"", true, 200},
               {"image/png", false, 200}};
  for (const bool later : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(later ? "later" : "at once");
      {
        std::lock_guard g(late->mu);
        late->next_type = c.type;
        late->later = later;
      }
      const int before = handled;
      auto r = f.call("GET", "/api/health", c.relayed ? relayed : std::vector<std::string>{});
      EXPECT_EQ(r.status, c.status) << c.type;
      EXPECT_EQ(handled, before + 1) << c.type;
      if (c.status == 415) {
        EXPECT_EQ(r.body, R"({"error":"relay channel is text-only"})");
        EXPECT_EQ(f.records().back().action, "http.channel_binary_blocked");
      }
    }
  }
  f.server->stop();
  std::lock_guard g(late->mu);
  late->failures.reset();
}

// Paths are matched as sent: no encoding, dot segment or doubled slash reaches a route that
// the path does not name, nor skips the password or the relay's rules: each case's status is
// the gate's or the router's own refusal.
TEST(Gate, PathSpellingsNeverReachAHandler) {
  GateFixture f;
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<std::string> relayed_signed_chat =
      plus(kWithKeyAndPassword, relay_headers("GET", "/api/chat/../debug/state", "192.168.1.7", "192.168.1", "rp", "nonce000p"));
  const std::vector<Case> cases = {
      // Without the password: only "/v1/" and "/mcp" get past the gate, and then match nothing.
      {"/v1/../api/tools", kWithKey, 404},
      {"/v1/%2e%2e/api/tools", kWithKey, 404},
      {"/v1/..%2fapi%2ftools", kWithKey, 404},
      {"/mcp/../api/tools", kWithKey, 401},
      {"/mcp%2f..%2fapi%2ftools", kWithKey, 401},
      {"/api/%74ools", kWithKey, 401},
      // With the password: encoded and dotted spellings are other paths.
      {"/api/%74ools", kWithKeyAndPassword, 404},
      {"/api/tools%2f", kWithKeyAndPassword, 404},
      {"/api/tools/", kWithKeyAndPassword, 404},
      {"//api/tools", kWithKeyAndPassword, 404},
      {"/api/./tools", kWithKeyAndPassword, 404},
      {"/api/x/../tools", kWithKeyAndPassword, 404},
      {"/API/TOOLS", kWithKeyAndPassword, 404},
      {"/api/debug/%73tate", kWithKeyAndPassword, 404},
      // Relayed: the rules see the raw text.
      {"/api/chat/../debug/state", relayed_signed_chat, 403},
      {"/api/%64ebug/state", plus(kWithKeyAndPassword, {"-H", "x-qav-via: relay"}), 403},
      {"/v1/models/../../api/tools", plus(kWithKeyAndPassword, {"-H", "x-qav-via: relay"}), 403},
  };
  for (const auto& c : cases) {
    auto r = f.call("GET", c.path, c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, c.status) << c.path;
  }
}

// The gate reads the configuration as it is at each request, on every loop thread: a key, a
// password or a block list changed between two requests holds for the second.
TEST(Gate, AChangedConfigurationHoldsFromTheNextRequest) {
  GateFixture f;
  const auto statuses = [&](const std::vector<std::string>& args) {
    std::set<int> seen;
    for (int i = 0; i < 8; ++i) seen.insert(f.call("GET", "/api/tools", args).status);  // over every loop
    return seen;
  };
  EXPECT_EQ(statuses(kWithKeyAndPassword), std::set<int>{200});
  f.ctx->config.lock()->client_key = "qav_otherkey987654";
  EXPECT_EQ(statuses(kWithKeyAndPassword), std::set<int>{401});
  f.ctx->config.lock()->client_key = kGateKey;
  EXPECT_EQ(statuses(kWithKeyAndPassword), std::set<int>{200});
  f.ctx->config.lock()->access_password = "changed";
  EXPECT_EQ(statuses(kWithKeyAndPassword), std::set<int>{401});
  f.ctx->config.with([](config::Config& c) { c.password_enabled = false; });
  EXPECT_EQ(statuses(kWithKeyAndPassword), std::set<int>{200});
  f.ctx->config.lock()->ip_blocklist = std::vector<std::string>{"127.0.0.1"};
  EXPECT_EQ(statuses(kWithKeyAndPassword), std::set<int>{403});
}

TEST(Gate, Addresses) {
  const std::pair<std::string, std::string> prefixes[] = {
      {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"},       {"", "unknown"},          {"fe80:1:2:3:4:5:6:7", "fe80:1:2:3"},
      {"fe80::1", "fe80::1"},     {"203.0.113.9", "203.0.113"}, {"1.2.3", "1.2.3"}, {"not an address", "not an address"},
      {"127.0.0.2", "127.0.0"}};
  for (const auto& [in, out] : prefixes) EXPECT_EQ(http_api::ip_prefix(in), out) << in;
  const std::pair<std::string, std::optional<std::string>> canon[] = {
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"}, {"2001:DB8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, {"192.168.001.1", std::nullopt},
      {"10.0.0.1", "10.0.0.1"}, {"fe80::1%eth0", std::nullopt}, {"", std::nullopt}};
  for (const auto& [in, out] : canon) EXPECT_EQ(http_api::canonical_ip(in), out) << in;
}

namespace {

// One keep-alive client that sends password attempts as fast as the server answers them.
struct PasswordClient {
  testsupport::RawClient c;
  explicit PasswordClient(uint16_t port, const char* from = nullptr) { EXPECT_TRUE(c.connect(port, "127.0.0.1", from)); }
  // The status line and headers of the answer to one attempt.
  std::string attempt(const std::string& password) {
    c.send(std::string("GET /api/tools HTTP/1.1\r\nhost: x\r\nauthorization: Bearer ") + kGateKey +
           "\r\nx-access-password: " + password + "\r\n\r\n");
    return c.read_response();
  }
};

int status_of(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

}  // namespace

// A holder of the client key guessing the password: ten tries a minute, then 429 for everything
// the peer sends with the key, the right password too, audited once per lock. Other peers are not
// held by one peer's lock.
TEST(Gate, PasswordGuessingIsLockedOutPerPeer) {
  GateFixture f;
  PasswordClient guesser(f.server->port());
  std::map<int, int> statuses;
  std::string last;
  std::optional<std::chrono::steady_clock::time_point> locked_at;
  for (int i = 0; i < 1000; ++i) {
    last = guesser.attempt("guess" + std::to_string(i));
    ++statuses[status_of(last)];
    if (status_of(last) == 429 && !locked_at) locked_at = std::chrono::steady_clock::now();
    if (i < http_api::PasswordGuard::kPeerFailures) {
      ASSERT_EQ(status_of(last), 401) << i;
    }
  }
  EXPECT_EQ(statuses[401], http_api::PasswordGuard::kPeerFailures + 1);
  EXPECT_EQ(statuses[429], 1000 - http_api::PasswordGuard::kPeerFailures - 1);
  std::string lower = last;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The lock's minute, less what the tries after it took (a second or two in a sanitizer build).
  ASSERT_TRUE(locked_at);
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *locked_at);
  const auto at = lower.find("retry-after: ");
  ASSERT_NE(at, std::string::npos) << last;
  const int retry_after = std::atoi(lower.c_str() + at + 13);
  EXPECT_LE(retry_after, 60) << last;
  EXPECT_GE(retry_after, 59 - since.count()) << last;

  const std::string right = guesser.attempt("pw");
  EXPECT_EQ(status_of(right), 429) << right;
  EXPECT_NE(right.find("访问密码错误次数过多"), std::string::npos) << right;

  PasswordClient other(f.server->port(), "127.0.0.2");
  EXPECT_EQ(status_of(other.attempt("pw")), 200);

  // A few records for the whole burst, not one per attempt.
  int failed = 0, locked = 0;
  for (const auto& r : f.records()) {
    failed += r.action == "http.auth_failed";
    locked += r.action == "http.auth_locked";
  }
  EXPECT_EQ(locked, 1);
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 12);
}

// Guesses spread over many peers meet the overall limit, which then holds every peer.
TEST(Gate, PasswordGuessingFromManyPeersLocksAll) {
  GateFixture f;
  const int per_peer = http_api::PasswordGuard::kPeerFailures;
  const int peers = http_api::PasswordGuard::kAllFailures / per_peer;
  for (int p = 0; p < peers; ++p) {
    const std::string from = "127.0.1." + std::to_string(p + 1);
    PasswordClient c(f.server->port(), from.c_str());
    for (int i = 0; i < per_peer; ++i) ASSERT_EQ(status_of(c.attempt("x" + std::to_string(i))), 401) << p << " " << i;
  }
  PasswordClient last(f.server->port(), "127.0.2.1");
  EXPECT_EQ(status_of(last.attempt("wrong")), 401);  // the failure over the overall limit
  PasswordClient owner(f.server->port(), "127.0.2.2");
  EXPECT_EQ(status_of(owner.attempt("pw")), 429);
}

namespace {

// The peak of this process's resident memory while it is alive, sampled every few milliseconds.
class PeakResident {
 public:
  PeakResident() : before_(qav_test::resident_bytes()), peak_(before_) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        const size_t now = qav_test::resident_bytes();
        if (now > peak_.load()) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~PeakResident() { stop(); }
  // How far it rose above what it was at the start.
  size_t growth() {
    stop();
    return peak_.load() - std::min(peak_.load(), before_);
  }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t before_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// One HTTP/2 connection opens 128 chat streams that each announce 2 MiB - 1 of body and send it
// as far as the server's windows let them, never ending it: without the key, with a wrong one,
// and with the key but not the password. Each stream is answered at its head, and then reset or
// let send the rest it announced (dropped) within the connection's small drain budget, so the
// server takes little of their bodies and its memory stays put; a request with the key on a
// second connection is answered meanwhile (and recorded once).
TEST(Gate, H2StreamsAreRefusedAtTheirHeadsAndTakeNoBody) {
  constexpr int kStreams = 128;
  constexpr size_t kBody = (2u << 20) - 1;
  struct Case {
    std::string name;
    testsupport::H2Client::Fields headers;
    std::set<int> refusals;  // once the peer is locked for guessing, a password attempt gets 429
  };
  const std::vector<Case> cases = {
      {"no key", {}, {401}},
      {"a wrong key", {{"authorization", "Bearer qav_wrongkey1234567"}}, {401}},
      {"the key without the password", {{"authorization", std::string("Bearer ") + kGateKey}}, {401, 429}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture f;
    testsupport::H2Client::Fields headers = {{"content-type", "application/json"},
                                             {"content-length", std::to_string(kBody)}};
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    PeakResident rss;
    testsupport::H2Client attacker;
    ASSERT_TRUE(attacker.connect(f.server->port()));
    std::vector<int32_t> ids;
    for (int i = 0; i < kStreams; ++i) ids.push_back(attacker.request("POST", "/api/chat", headers, kBody, false));
    // Until every stream is answered and none can send more; a server that takes the bodies
    // whole is seen once it has taken far more than the bound.
    const auto settled = [&] {
      return attacker.blocked() &&
             std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return attacker.stream(id).answered; });
    };
    attacker.run_until([&] { return settled() || attacker.sent() > (64u << 20); }, std::chrono::seconds(60));
    for (int32_t id : ids) {
      const auto& s = attacker.stream(id);
      EXPECT_TRUE(s.answered) << id;
      EXPECT_TRUE(c.refusals.contains(s.status)) << id << ": " << s.status << " " << s.body;
    }
    EXPECT_LT(attacker.sent(), 16u << 20);

    const auto requests = [&] {
      const auto all = f.records();
      return std::count_if(all.begin(), all.end(), [](const audit::AuditEntry& e) { return e.action == "http.request"; });
    };
    const auto requests_before = requests();
    testsupport::H2Client owner;
    ASSERT_TRUE(owner.connect(f.server->port()));
    const int32_t models = owner.request("GET", "/v1/models", {{"authorization", std::string("Bearer ") + kGateKey}}, 0, true);
    ASSERT_TRUE(owner.run_until([&] { return owner.stream(models).closed; }, std::chrono::seconds(60)));
    EXPECT_EQ(owner.stream(models).status, 200) << owner.stream(models).body;
    EXPECT_EQ(requests(), requests_before + 1);
    EXPECT_LT(rss.growth(), qav_test::memory_bound(32u << 20));
  }
}

// Over HTTP/1.1 a chat request that the gate refuses is answered on its head, before the 2 MiB
// it announces are sent ("Expect: 100-continue" gets the refusal, not "100 Continue"), and the
// connection is closed after the answer, as its body was left unread. A request that passes is
// asked for its body.
TEST(Gate, Http1RequestIsRefusedBeforeItsBodyIsSent) {
  GateFixture f;
  struct Case {
    std::string name, credentials;
    bool expect;
    std::string first_line;
  };
  const std::string key = std::string("authorization: Bearer ") + kGateKey + "\r\n";
  const std::vector<Case> cases = {
      {"no key, expecting 100", "", true, "HTTP/1.1 401 "},
      {"no key", "", false, "HTTP/1.1 401 "},
      {"a wrong key", "authorization: Bearer qav_wrong\r\n", true, "HTTP/1.1 401 "},
      {"the key without the password", key, true, "HTTP/1.1 401 "},
      {"the key and the password", key + "x-access-password: pw\r\n", true, "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawClient client;
    ASSERT_TRUE(client.connect(f.server->port()));
    ASSERT_TRUE(client.send("POST /api/chat HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                            "content-length: 2097152\r\n" +
                            c.credentials + (c.expect ? "expect: 100-continue\r\n" : "") + "\r\n"));
    const std::string answer = client.read_until("\r\n\r\n", std::chrono::seconds(30));
    EXPECT_TRUE(answer.starts_with(c.first_line)) << answer;
    if (!c.first_line.ends_with("Continue")) {
      // The whole answer, then the end of the connection.
      client.read_to_eof(std::chrono::seconds(30));
      EXPECT_TRUE(client.eof());
      std::string lower = client.buffer();
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(lower.find("connection: close"), std::string::npos) << client.buffer();
    }
  }
}
