// The relay tunnel against a fake relay and a fake local API, both on 127.0.0.1 in this process,
// the pacing buckets on a fake clock, and the whole path end to end: a device's request through
// a python3 relay service to the real HTTP API with its gate, and the answer back.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "http_api/server.hpp"
#include "relay/bw_table.hpp"
#include "relay/pacing.hpp"
#include "relay/tunnel.hpp"
#include "security/hash.hpp"
#include "security/qavsign.hpp"
#include "security/settings.hpp"
#include "state/ctx.hpp"
#include "state/device.hpp"
#include "support/curl.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/task.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr const char* kRelayTestId = "0123456789abcdef0123456789abcdef";

// A sanitizer build moves the tests' answers of tens of MiB several times slower.
constexpr int kSlowdown = qav_test::kSanitized ? 4 : 1;

// The fakes of the relay and the local API: polls and answers of tens of MiB may go slowly on a
// loaded machine.
net::ServerOptions big_transfer_options() {
  auto o = fakes::FakeServer::fake_options();
  o.write_timeout = std::chrono::seconds(60);
  o.read_timeout = std::chrono::seconds(60);
  return o;
}

// A relay service: polls take the queued items in order (204 after a short wait when none is
// queued), answers are logged.
class RelayFake {
 public:
  RelayFake() {
    server_.on("POST", "/relay/poll/{id}", [this](net::ServerRequest& req) {
      std::unique_lock lock(mu_);
      polls_.push_back({std::string(req.param("id")), std::string(req.header("x-qav-dev")),
                        std::string(req.header("x-qav-bind"))});
      cv_.wait_for(lock, 200ms, [&] { return !queue_.empty(); });
      if (queue_.empty()) return net::ServerResponse::empty(204);
      auto item = std::move(queue_.front());
      queue_.pop_front();
      net::ServerResponse r = net::ServerResponse::text(item.second, item.first);
      return r;
    });
    server_.on("POST", "/relay/answer/{id}", [this](net::ServerRequest& req) {
      auto j = Json::parse(req.body, nullptr, false);
      const std::string rid = j.is_object() && j["rid"].is_string() ? j["rid"].get<std::string>() : "?";
      {
        std::lock_guard lock(mu_);
        answers_[rid].push_back(req.body);
        ++answer_count_;
      }
      cv_.notify_all();
      return net::ServerResponse::empty(200);
    }, net::RouteOptions::max_body(64 * 1024 * 1024));
    server_.start();
  }

  std::string base() const { return server_.base_url(); }
  void push(std::string body, int status = 200) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(status, std::move(body));
    }
    cv_.notify_all();
  }
  // The answers whose "rid" is `rid`, waiting until `count` of them are there (or a minute,
  // longer under a sanitizer).
  std::vector<std::string> answers_for(const std::string& rid, size_t count, std::chrono::milliseconds wait = 60s * kSlowdown) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return answers_[rid].size() >= count; });
    return answers_[rid];
  }
  size_t answer_count() {
    std::lock_guard lock(mu_);
    return answer_count_;
  }
  struct Poll {
    std::string id, dev, bind;
  };
  std::vector<Poll> polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> queue_;
  std::map<std::string, std::vector<std::string>> answers_;  // by rid
  size_t answer_count_ = 0;
  std::vector<Poll> polls_;
  // Last, so that it stops (and its handlers end) before what they use goes.
  fakes::FakeServer server_{big_transfer_options()};
};


std::string relay_answer_text(const std::string& rid, int status, std::optional<std::string> ct, std::string_view body) {
  Json j = Json::object();
  j["b"] = security::base64_encode(body);
  j["h"] = Json::object();
  if (ct) j["h"]["content-type"] = *ct;
  j["rid"] = rid;
  j["s"] = status;
  return j.dump();
}

std::string relay_chunk_text(const std::string& rid, uint64_t seq, std::string_view body, bool last) {
  return Json{{"b", security::base64_encode(body)}, {"last", last}, {"rid", rid}, {"seq", seq}}.dump();
}

struct RelayTunnel : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  RelayFake relay;
  fakes::FakeServer api{big_transfer_options()};
  std::atomic<int> in_flight{0}, most_in_flight{0};
  util::Task loop;

  RelayTunnel() {
    api.on("GET", "/missing", [](net::ServerRequest&) { return net::ServerResponse::text("no such page", 404); });
    api.on("GET", "/json", [](net::ServerRequest&) { return net::ServerResponse::json(Json{{"ok", true}}); });
    api.on("GET", "/events", [](net::ServerRequest&) {
      return net::ServerResponse::chunked(
          [](net::ChunkWriter& w) {
            for (int i = 0; i < 3; ++i) {
              w.write(fmt::format("data: piece {}\n\n", i));
              std::this_thread::sleep_for(60ms);
            }
          },
          "text/event-stream");
    });
    api.on("GET", "/stall-events", [](net::ServerRequest&) {
      return net::ServerResponse::chunked(
          [](net::ChunkWriter& w) {
            w.write("data: first\n\n");
            for (int i = 0; i < 3000 && w.client_connected(); ++i) std::this_thread::sleep_for(20ms);
          },
          "text/event-stream");
    });
    api.on("GET", "/stall-head", [](net::ServerRequest& req) {
      for (int i = 0; i < 3000 && !req.stop.stop_requested(); ++i) std::this_thread::sleep_for(20ms);
      return net::ServerResponse::text("late");
    });
    api.on("GET", "/cut", [](net::ServerRequest&) {
      return net::ServerResponse::chunked(
          [](net::ChunkWriter& w) {
            w.write("partial");
            std::this_thread::sleep_for(30ms);
            w.abort();
          },
          "text/plain");
    });
    api.on("GET", "/big", [](net::ServerRequest&) {
      return net::ServerResponse::text(std::string(relay::kMaxBody + 1, 'x'));
    });
    api.on("GET", "/exact", [](net::ServerRequest&) {
      return net::ServerResponse::text(std::string(relay::kMaxBody, 'x'));
    });
    api.on("GET", "/slow", [this](net::ServerRequest&) {
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(300ms);
      --in_flight;
      return net::ServerResponse::text("slow");
    });
    api.on("PUT", "/put", [](net::ServerRequest& req) {
      return net::ServerResponse::text(fmt::format("put {}", req.body.size()));
    }, net::RouteOptions::max_body(32 * 1024 * 1024));
    api.router().fallback([](net::ServerRequest& req) {
      return net::ServerResponse::text(fmt::format("{} {} {}", req.method, req.target, req.body));
    });
    api.start();
    auto c = ctx->config.lock();
    c->cloud_relay_url = " " + relay.base() + "// ";
    c->relay_id = kRelayTestId;
    c->client_key = "qav_testkey";
    c->device_fp_hash = "00112233aabbccdd";
    c->host = "0.0.0.0";
    c->port = api.port();
    c->relay_kbps_per_user = 0;
  }
  ~RelayTunnel() override {
    loop.request_stop();
    loop.wait_for(10s);
  }

  void start(relay::Tuning t = {}) {
    t.fail_wait = 100ms;
    t.idle_wait = 100ms;
    // The limits a test has not set itself (to see them pass) get a sanitizer's room.
    const relay::Tuning plain;
    if (t.poll_timeout == plain.poll_timeout) t.poll_timeout *= kSlowdown;
    if (t.replay_timeout == plain.replay_timeout) t.replay_timeout *= kSlowdown;
    if (t.post_timeout == plain.post_timeout) t.post_timeout *= kSlowdown;
    loop = util::spawn("relay-loop", [ctx = ctx, t](std::stop_token st) { relay::run_loop(ctx, st, t); });
  }
};

std::string relay_poll_item(Json j) { return j.dump(); }

}  // namespace

TEST_F(RelayTunnel, ReplaysPollItemsAndAnswersByteForByte) {
  start();
  const std::string big_body(relay::kMaxBody + 1, 'b');
  const std::string exact_body(relay::kMaxBody, 'e');
  struct Row {
    Json item;
    std::string method, target, body;  // what the API saw ("" target: never contacted)
    std::vector<std::string> answers;
  };
  const std::vector<Row> rows = {
      {{{"rid", "r1"}}, "GET", "/", "", {relay_answer_text("r1", 200, "text/plain; charset=utf-8", "GET / ")}},
      {nullptr, "GET", "/", "", {relay_answer_text("", 200, "text/plain; charset=utf-8", "GET / ")}},
      {{{"rid", "r3"}, {"p", "api/chat?x=1"}, {"m", "bad method"}},
       "GET", "/api/chat?x=1", "", {relay_answer_text("r3", 200, "text/plain; charset=utf-8", "GET /api/chat?x=1 ")}},
      {{{"rid", "r4"}, {"m", "POST"}, {"p", ""}, {"b", security::base64_encode("hello")}},
       "POST", "/", "hello", {relay_answer_text("r4", 200, "text/plain; charset=utf-8", "POST / hello")}},
      {{{"rid", "r5"}, {"p", "/missing"}}, "GET", "/missing", "",
       {relay_answer_text("r5", 404, "text/plain; charset=utf-8", "no such page")}},
      {{{"rid", "r6"}, {"p", "/json"}, {"stream", "true"}}, "GET", "/json", "",
       {relay_answer_text("r6", 200, "application/json", "{\"ok\":true}")}},
      {{{"rid", "r7"}, {"p", "/json"}, {"stream", true}}, "GET", "/json", "", {relay_chunk_text("r7", 0, "{\"ok\":true}", true)}},
      {{{"rid", "r8"}, {"p", "/events"}, {"stream", true}},
       "GET",
       "/events",
       "",
       {relay_chunk_text("r8", 0, "data: piece 0\n\n", false), relay_chunk_text("r8", 1, "data: piece 1\n\n", false),
        relay_chunk_text("r8", 2, "data: piece 2\n\n", false), relay_chunk_text("r8", 3, "", true)}},
      {{{"rid", "r9"}, {"m", "POST"}, {"b", security::base64_encode(big_body)}}, "", "", "",
       {relay_answer_text("r9", 413, std::nullopt, "payload too large")}},
      {{{"rid", "r10"}, {"m", "PUT"}, {"p", "/put"}, {"b", security::base64_encode(exact_body)}}, "PUT", "/put",
       exact_body, {relay_answer_text("r10", 200, "text/plain; charset=utf-8", fmt::format("put {}", relay::kMaxBody))}},
      {{{"rid", "r11"}, {"p", "/big"}}, "GET", "/big", "", {relay_answer_text("r11", 502, std::nullopt, "response too large")}},
      {{{"rid", "r12"}, {"p", "/big"}, {"stream", true}}, "GET", "/big", "", {relay_chunk_text("r12", 0, "response too large", true)}},
      {{{"rid", "r13"}, {"p", "/exact"}}, "GET", "/exact", "",
       {relay_answer_text("r13", 200, "text/plain; charset=utf-8", std::string(relay::kMaxBody, 'x'))}},
  };
  for (const auto& row : rows) {
    api.clear_requests();
    relay.push(relay_poll_item(row.item));
    const std::string rid = row.item.is_object() ? row.item.value("rid", "") : "";
    const auto got = relay.answers_for(rid, row.answers.size());
    SCOPED_TRACE(rid);
    ASSERT_EQ(got.size(), row.answers.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], row.answers[i]) << "answer " << i;
    const auto seen = api.requests();
    if (row.target.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, row.method);
      EXPECT_EQ(seen[0].target, row.target);
      EXPECT_EQ(seen[0].body, row.body);
    }
  }
  // The poll: the trimmed base, the device identity and the bind proof.
  const auto polls = relay.polls();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].id, kRelayTestId);
  EXPECT_EQ(polls[0].dev, "00112233aabbccdd");
  EXPECT_EQ(polls[0].bind, relay::bind_proof("qav_testkey", kRelayTestId));
}

TEST_F(RelayTunnel, ForwardsOnlyListedHeadersAndAddsTheRelayOnes) {
  start();
  relay.push(relay_poll_item({{"rid", "h1"},
                        {"p", "/echo"},
                        {"ip", "203.0.113.7"},
                        {"pfx", "203.0.113"},
                        {"h",
                         {{"Authorization", "Bearer k"},
                          {"Cookie", "c=1"},
                          {"content-type", ""},
                          {"x-qav-ts", 17},
                          {"X-Access-Password", "pw"},
                          {"x-qav-sign", "s"},
                          {"x-qav-nonce", "n"},
                          {"user-agent", "dev/1"}}}}));
  ASSERT_EQ(relay.answers_for("h1", 1).size(), 1u);
  relay.push(relay_poll_item({{"rid", "h2"}, {"p", "/echo"}}));
  ASSERT_EQ(relay.answers_for("h2", 1).size(), 1u);
  const auto seen = api.requests_to("/echo");
  ASSERT_EQ(seen.size(), 2u);
  const auto& h = seen[0];
  EXPECT_EQ(h.header("authorization"), "Bearer k");
  EXPECT_EQ(h.header("x-access-password"), "pw");
  EXPECT_EQ(h.header("x-qav-sign"), "s");
  EXPECT_EQ(h.header("x-qav-nonce"), "n");
  EXPECT_EQ(h.header("user-agent"), "dev/1");
  EXPECT_EQ(h.header("cookie"), "");
  EXPECT_EQ(h.header("content-type"), "");
  EXPECT_EQ(h.header("x-qav-ts"), "");
  EXPECT_EQ(h.header("x-qav-via"), "relay");
  EXPECT_EQ(h.header("x-qav-rid"), kRelayTestId);
  EXPECT_EQ(h.header("x-qav-client-ip"), "203.0.113.7");
  EXPECT_EQ(h.header("x-qav-permit-pfx"), "203.0.113");
  // The spelling as received.
  bool spelled = false;
  for (const auto& [name, value] : h.headers) spelled = spelled || (name == "Authorization" && value == "Bearer k");
  EXPECT_TRUE(spelled);
  EXPECT_EQ(seen[1].header("x-qav-client-ip"), "");
  EXPECT_EQ(seen[1].header("x-qav-permit-pfx"), "");
}

TEST_F(RelayTunnel, FailuresOfTheLocalApiAreAnswered) {
  relay::Tuning t;
  t.replay_timeout = 5s;  // ample for the answers that come, far short of the stalls' minute
  start(t);
  auto detail_of = [](const std::string& answer) {
    auto j = Json::parse(answer);
    return Json::parse(*security::base64_decode(j["b"].get<std::string>()));
  };
  // A head that comes too late.
  relay.push(relay_poll_item({{"rid", "f1"}, {"p", "/stall-head"}}));
  auto a = relay.answers_for("f1", 1);
  ASSERT_EQ(a.size(), 1u);
  auto j = Json::parse(a[0]);
  EXPECT_EQ(j["s"], 504);
  EXPECT_EQ(j["h"], (Json{{"content-type", "application/json"}}));
  EXPECT_EQ(detail_of(a[0])["error"], "local api timeout");
  // A stream that stalls past the deadline ends with the stream error chunk.
  relay.push(relay_poll_item({{"rid", "f2"}, {"p", "/stall-events"}, {"stream", true}}));
  a = relay.answers_for("f2", 2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], relay_chunk_text("f2", 0, "data: first\n\n", false));
  j = Json::parse(a[1]);
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["last"], true);
  const auto text = *security::base64_decode(j["b"].get<std::string>());
  EXPECT_TRUE(text.starts_with("\n[QAV stream error: ") && text.ends_with("]\n")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  // A body cut short.
  relay.push(relay_poll_item({{"rid", "f3"}, {"p", "/cut"}}));
  a = relay.answers_for("f3", 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Json::parse(a[0])["s"], 502);
  EXPECT_EQ(detail_of(a[0])["error"], "local api read failed");
  // The API gone.
  api.stop();
  relay.push(relay_poll_item({{"rid", "f4"}, {"p", "/json"}}));
  a = relay.answers_for("f4", 1);
  ASSERT_EQ(a.size(), 1u);
  j = Json::parse(a[0]);
  EXPECT_EQ(j["s"], 502);
  EXPECT_EQ(j["h"], (Json{{"content-type", "application/json"}}));
  const auto d = detail_of(a[0]);
  EXPECT_EQ(d["error"], "local api unreachable");
  EXPECT_TRUE(d["detail"].is_string() && !d["detail"].get<std::string>().empty());
  EXPECT_EQ(std::vector<std::string>({"detail", "error"}), (std::vector<std::string>{d.begin().key(), std::next(d.begin()).key()}));
}

namespace {

// The process's peak resident memory, in bytes.
size_t relay_peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

// A relay sending a body nested millions deep, or a request too large for the poll's cap: the
// memory stays bounded, the loop goes on, and the oversized request is answered 413.
TEST_F(RelayTunnel, HostilePollBodiesStayBoundedAndOversizedRequestsAreAnswered) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
  start();
  relay.push(std::string(size_t{16} << 20, '[') + std::string(size_t{16} << 20, ']'));
  relay.push(relay_poll_item({{"rid", "after-deep"}, {"p", "/json"}}));
  EXPECT_EQ(relay.answers_for("after-deep", 1).size(), 1u);
  // 25 MiB of body: about 33 MiB of Base64, over the poll's 32 MiB.
  relay.push(relay_poll_item({{"m", "PUT"},
                              {"p", "/put"},
                              {"b", security::base64_encode(std::string(size_t{25} << 20, 'x'))},
                              {"rid", "huge"}}));
  auto a = relay.answers_for("huge", 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], relay_answer_text("huge", 413, std::nullopt, "payload too large"));
  EXPECT_LT(relay_peak_rss(), qav_test::memory_bound(size_t{640} << 20));  // about 350 MiB: the test's own copies
  EXPECT_FALSE(relay::decode_request(std::string(200, '[') + std::string(200, ']')));
  EXPECT_TRUE(relay::decode_request(std::string(100, '[') + std::string(100, ']')));
}

TEST_F(RelayTunnel, BadPollsAreSkippedAndTheLoopGoesOn) {
  start();
  relay.push("not json");
  relay.push(relay_poll_item({{"rid", "x"}, {"b", "aGk"}}));  // not padded
  relay.push(R"({"error":"busy"})", 503);
  relay.push(relay_poll_item({{"rid", "ok"}}));
  EXPECT_EQ(relay.answers_for("ok", 1).size(), 1u);
  EXPECT_TRUE(relay.answers_for("x", 1, 50ms).empty());
}

TEST_F(RelayTunnel, CapsTheRequestsInFlightAndLosesNone) {
  start();
  for (int i = 0; i < 40; ++i) relay.push(relay_poll_item({{"rid", fmt::format("s{}", i)}, {"p", "/slow"}}));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(relay.answers_for(fmt::format("s{}", i), 1).size(), 1u) << i;
  EXPECT_LE(most_in_flight.load(), 32);
  EXPECT_GE(most_in_flight.load(), 2);
}

TEST(RelayTunnelSettings, EmptyBaseOrIdMakesNoRequest) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  RelayFake relay;
  for (const char* base : {"", "   ", "///"}) {
    {
      auto c = ctx->config.lock();
      c->cloud_relay_url = std::string(base);
      c->relay_id = kRelayTestId;
    }
    relay::Tuning t;
    t.idle_wait = 20ms;
    auto loop = util::spawn("relay-loop", [ctx, t](std::stop_token st) { relay::run_loop(ctx, st, t); });
    std::this_thread::sleep_for(150ms);
    loop.request_stop();
    ASSERT_TRUE(loop.wait_for(30s));
  }
  {
    auto c = ctx->config.lock();
    c->cloud_relay_url = relay.base();
    c->relay_id = "";
  }
  relay::Tuning t;
  t.idle_wait = 20ms;
  auto loop = util::spawn("relay-loop", [ctx, t](std::stop_token st) { relay::run_loop(ctx, st, t); });
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(relay.polls().empty());
  // Settings saved while it runs take effect at the next cycle; no key, no proof; no hash, no
  // device header.
  {
    auto c = ctx->config.lock();
    c->relay_id = kRelayTestId;
    c->client_key = "";
    c->device_fp_hash.reset();
  }
  for (int i = 0; i < 3000 && relay.polls().empty(); ++i) std::this_thread::sleep_for(10ms);
  loop.request_stop();
  ASSERT_TRUE(loop.wait_for(30s));
  const auto polls = relay.polls();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].bind, "");
  EXPECT_EQ(polls[0].dev, "");
}

TEST(RelayTunnelParts, DecodingLoopbackBaseAndBindProof) {
  auto r = relay::decode_request(R"({"rid":5,"m":null,"h":{"a":"1","b":[1]},"stream":1,"ip":"1.2.3.4"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rid, "");
  EXPECT_EQ(r->m, "GET");
  EXPECT_EQ(r->p, "/");
  EXPECT_FALSE(r->stream);
  EXPECT_EQ(r->ip, "1.2.3.4");
  ASSERT_EQ(r->h.size(), 2u);
  EXPECT_EQ(r->h[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_FALSE(relay::decode_request("[1"));
  EXPECT_FALSE(relay::decode_request(R"({"b":"aGk="x})"));
  EXPECT_FALSE(relay::decode_request(R"({"b":"aGk"})"));
  EXPECT_EQ(relay::decode_request(R"({"b":"aGk="})")->b, "hi");

  EXPECT_EQ(relay::loopback_base("0.0.0.0", 8600), "http://127.0.0.1:8600");
  EXPECT_EQ(relay::loopback_base("::", 1), "http://127.0.0.1:1");
  EXPECT_EQ(relay::loopback_base("", 2), "http://127.0.0.1:2");
  EXPECT_EQ(relay::loopback_base("::1", 3), "http://[::1]:3");
  EXPECT_EQ(relay::loopback_base("192.168.1.2", 4), "http://192.168.1.2:4");

  // The proof equals what openssl computes over the label followed by the relay id.
  const std::string label = security::settings().relay_bind_label;
  ASSERT_EQ(label.size(), 16u);
  const std::string cmd = fmt::format("printf '%s' '{}{}' | openssl dgst -sha256 -hmac 'qav_k1' -r", label, kRelayTestId);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[200] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, std::min<size_t>(n, 64)), relay::bind_proof("qav_k1", kRelayTestId));
}

TEST(RelayPacing, ChargesOnAFakeClock) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto t0 = relay::BwClock::now();
  auto now = t0;
  std::vector<double> sleeps;
  relay::PaceHooks hooks{[&] { return now; },
                         [&](std::chrono::duration<double> d, std::stop_token) { sleeps.push_back(d.count()); }};
  auto buckets = [&] { return ctx->relay_buckets.with([](relay::BwTable& t) { return t.buckets.size(); }); };

  ctx->config.lock()->relay_kbps_per_user = 0;
  relay::pace_user_bw(*ctx, "a", 5000, {}, hooks);
  EXPECT_EQ(buckets(), 0u);
  ctx->config.lock()->relay_kbps_per_user = 1;
  relay::pace_user_bw(*ctx, "a", 0, {}, hooks);
  EXPECT_EQ(buckets(), 0u);
  EXPECT_TRUE(sleeps.empty());

  struct Step {
    std::string key;
    uint64_t n;
    double advance;  // seconds before the charge
    double sleep;    // expected; 0 = none
  };
  const std::vector<Step> steps = {
      {"k", 2048, 0, 0},            // a full bucket lets two seconds' worth through
      {"k", 1024, 0, 1.0},          // then one second per 1024 bytes
      {"k", 1024, 2.0, 0},          // the debt refilled, one more second's worth
      {"big", 200 * 1024, 0, 55.0},  // 198 s of debt: the wait is cut
      {"big", 1, 56.0, 142.0 + 1.0 / 1024},         // the debt outlives the cut wait
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + " " + std::to_string(s.n));
    now += std::chrono::duration_cast<relay::BwClock::duration>(std::chrono::duration<double>(s.advance));
    sleeps.clear();
    relay::pace_user_bw(*ctx, s.key, s.n, {}, hooks);
    if (s.sleep == 0) {
      EXPECT_TRUE(sleeps.empty());
    } else {
      ASSERT_EQ(sleeps.size(), 1u);
      EXPECT_NEAR(sleeps[0], std::min(s.sleep, 55.0), 1e-6);
    }
  }
  const double debt = ctx->relay_buckets.with([](relay::BwTable& t) { return t.buckets.at("big").tokens; });
  EXPECT_NEAR(debt, -(142.0 * 1024 + 1), 1e-3);

  // Pruning: only above 512 buckets, and only those idle for more than 600 whole seconds.
  auto fill = [&](size_t total, size_t stale) {
    ctx->relay_buckets.with([&](relay::BwTable& t) {
      t.buckets.clear();
      for (size_t i = 0; i < total; ++i) {
        auto last = i < stale ? now - std::chrono::seconds(601) : now - std::chrono::seconds(600);
        t.buckets[fmt::format("b{}", i)] = relay::BwBucket{1.0, last};
      }
    });
  };
  fill(513, 100);
  relay::pace_user_bw(*ctx, "fresh", 1, {}, hooks);
  EXPECT_EQ(buckets(), 513u - 100u + 1u);
  fill(512, 512);
  relay::pace_user_bw(*ctx, "fresh", 1, {}, hooks);
  EXPECT_EQ(buckets(), 513u);
}

// ---- End to end: device → python3 relay service → tunnel → the real HTTP API → back --------------

namespace {

constexpr const char* kE2ERelayId = "fedcba9876543210fedcba9876543210";
constexpr const char* kE2EKey = "qav_e2ekey12345678";
constexpr const char* kE2EDevice = "qavdev_e2e0123456789";

int64_t relay_e2e_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a device adds to its request through the relay: the fake's own switches and the signature.
struct RelayDeviceCall {
  bool sign = true;
  bool password = true;
  bool stream = false;
  std::optional<std::string> ip;   // the fake relay's "ip"; its caller's address when unset, none when ""
  std::optional<std::string> pfx;  // likewise "pfx"
  std::optional<std::string> signature;  // sent instead of the right one
  std::string nonce;                     // a fresh one when empty (8 to 128 letters and digits)
};

// A python3 relay service started for the test, the real HTTP API (restart_server, with its relay
// loop) in this process with the fake provider, in a temporary data directory. device() sends a
// request the way a paired phone would and returns the relay's answer to it; the relay's log has
// what the tunnel posted, by "rid" (the relay's answer header "x-fake-relay-rid").
struct RelayEndToEnd : testing::Test {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<testsupport::BackgroundProcess> relay;
  std::string relay_base;
  int nonces = 0;

  void SetUp() override {
    if (testsupport::run_process({"/usr/bin/python3", "-c", "import http.server"}).exit_code != 0)
      GTEST_SKIP() << "python3 is not installed";
    relay.emplace(std::vector<std::string>{"/usr/bin/python3", std::string(QAV_SOURCE_DIR) + "/tests/fakes/fake_relay.py"});
    for (int i = 0; i < 500 && relay->output_so_far().find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    const std::string first = relay->output_so_far();
    ASSERT_NE(first.find('\n'), std::string::npos) << "the fake relay did not start";
    relay_base = "http://127.0.0.1:" + first.substr(0, first.find('\n'));

    provider.start();
    provider.set_default(fakes::FakeReply::with_text("relayed answer"));
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->remote_enabled = true;
      c->host = "127.0.0.1";
      c->port = 0;  // the system picks one; the tunnel replays to the port bound
      c->client_key = kE2EKey;
      c->access_password = "pw";
      c->device_key = kE2EDevice;  // registered already: no lookups
      c->device_fp_hash = "0011223344556677";
      c->cloud_relay_url = relay_base + "/";
      c->relay_id = kE2ERelayId;
      c->auto_drive = false;
    }
    ctx->config.write_unchecked();
    http_api::RestartOptions options;
    options.loop_threads = 2;
    auto addr = http_api::restart_server(ctx, options);
    ASSERT_TRUE(addr) << addr.error();
  }
  void TearDown() override { http_api::stop_server(*ctx); }

  std::string api_base() { return "http://127.0.0.1:" + std::to_string(http_api::serving_port(*ctx)); }

  // `path` may carry a query; the signature covers the path without it.
  testsupport::CurlResult device(const std::string& method, const std::string& path, const std::string& body = {},
                                 RelayDeviceCall call = {}) {
    std::vector<std::string> args = {"-X", method, "-H", std::string("Authorization: Bearer ") + kE2EKey};
    if (call.password) args.insert(args.end(), {"-H", "x-access-password: pw"});
    if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
    if (call.stream) args.insert(args.end(), {"-H", "x-fake-relay-stream: 1"});
    // curl sends a header without a value when it is written with ";".
    if (call.ip) args.insert(args.end(), {"-H", call.ip->empty() ? "x-fake-relay-ip;" : "x-fake-relay-ip: " + *call.ip});
    if (call.pfx) args.insert(args.end(), {"-H", call.pfx->empty() ? "x-fake-relay-pfx;" : "x-fake-relay-pfx: " + *call.pfx});
    if (call.sign) {
      const int64_t ts = relay_e2e_now();
      const std::string nonce = call.nonce.empty() ? fmt::format("nonce{}n{}", ts, ++nonces) : call.nonce;
      const std::string sign = call.signature.value_or(security::qavsign_sign(
          kE2EKey, state::device::sig_material(kE2EDevice), kE2ERelayId, method, path.substr(0, path.find('?')), ts, nonce));
      args.insert(args.end(), {"-H", fmt::format("x-qav-ts: {}", ts), "-H", "x-qav-nonce: " + nonce, "-H", "x-qav-sign: " + sign});
    }
    return testsupport::curl(relay_base + "/device" + path, args, 120s);
  }
  Json relay_log() { return Json::parse(testsupport::curl(relay_base + "/_log").body); }
  // What the tunnel posted for `rid`, in order.
  std::vector<Json> answers(const std::string& rid) {
    const Json log = relay_log();
    if (!log["answers"].contains(rid)) return {};
    return log["answers"][rid].get<std::vector<Json>>();
  }
  std::vector<audit::AuditEntry> audited(std::string_view action) {
    ctx->flush_deferred();
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
};

std::string relay_e2e_decoded(const Json& answer) { return *security::base64_decode(answer["b"].get<std::string>()); }

}  // namespace

// A relayed "/api/chat" signed like a device signs it passes the gate, runs the turn and comes
// back as the API wrote it; relayed "/v1/models" is byte for byte what a direct call gets; a
// streamed plain answer comes as one closing chunk; the polls carry the device and the proof.
TEST_F(RelayEndToEnd, SignedRequestsPassTheGateAndComeBackByteForByte) {
  const std::string chat = Json{{"message", "hello over the relay"}, {"session_id", "phone-1"}}.dump();
  auto r = device("POST", "/api/chat", chat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["reply"], "relayed answer");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto posted = answers(r.headers["x-fake-relay-rid"]);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["s"], 200);
  EXPECT_EQ(posted[0]["h"], (Json{{"content-type", "application/json"}}));
  EXPECT_EQ(relay_e2e_decoded(posted[0]), r.body);
  EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), 1u);
  auto admitted = audited("http.request");
  ASSERT_FALSE(admitted.empty());
  EXPECT_EQ(admitted.back().target, "/api/chat");
  EXPECT_EQ(admitted.back().detail, (Json{{"method", "POST"}}));

  auto models = device("GET", "/v1/models", {}, {.password = false});
  auto direct = testsupport::curl(api_base() + "/v1/models", {"-H", std::string("Authorization: Bearer ") + kE2EKey});
  ASSERT_EQ(direct.status, 200);
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, direct.body);

  // A streamed request whose answer is no event stream: one chunk, the last.
  r = device("POST", "/api/chat", Json{{"message", "and streamed"}, {"session_id", "phone-1"}}.dump(), {.stream = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["reply"], "relayed answer");
  posted = answers(r.headers["x-fake-relay-rid"]);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["seq"], 0);
  EXPECT_EQ(posted[0]["last"], true);
  EXPECT_EQ(relay_e2e_decoded(posted[0]), r.body);

  // Every poll names the relay id, the device and the proof that openssl computes.
  const std::string label = security::settings().relay_bind_label;
  auto proof = testsupport::run_process({"openssl", "dgst", "-sha256", "-hmac", kE2EKey, "-r"}, label + kE2ERelayId);
  ASSERT_EQ(proof.exit_code, 0) << proof.err;
  const Json polls = relay_log()["polls"];
  ASSERT_FALSE(polls.empty());
  for (const auto& p : polls) {
    EXPECT_EQ(p["id"], kE2ERelayId);
    EXPECT_EQ(p["dev"], "0011223344556677");
    EXPECT_EQ(p["bind"], proof.out.substr(0, 64));
  }
}

// A streamed chat completion through the relay: the events come back piece by piece, in order,
// each chunk numbered, the last one closing the stream, together exactly what the API wrote.
TEST_F(RelayEndToEnd, AStreamedCompletionComesBackPieceByPiece) {
  auto reply = fakes::FakeReply::with_text("");
  reply.text_chunks = {"one ", "two ", "three"};
  reply.chunk_delay = 50ms;
  provider.set_default(reply);
  const std::string body = R"({"model":"qav","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto r = device("POST", "/v1/chat/completions", body, {.password = false, .stream = true});
  ASSERT_EQ(r.status, 200) << r.body;
  auto posted = answers(r.headers["x-fake-relay-rid"]);
  ASSERT_GE(posted.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i]["seq"], i);
    EXPECT_EQ(posted[i].value("last", false), i + 1 == posted.size());
    joined += relay_e2e_decoded(posted[i]);
  }
  EXPECT_EQ(joined, r.body);
  const auto one = r.body.find(R"("content":"one ")");
  const auto three = r.body.find(R"("content":"three")");
  ASSERT_NE(one, std::string::npos) << r.body;
  EXPECT_LT(one, three);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
  auto records = audited("chat.openai");
  ASSERT_FALSE(records.empty());
}

// Refused relayed requests get the gate's own answer back through the relay, and the turn never
// runs.
TEST_F(RelayEndToEnd, RefusalsComeBackWithTheGatesBody) {
  const std::string chat = Json{{"message", "hi"}, {"session_id", "phone-2"}}.dump();
  struct Row {
    std::string name;
    RelayDeviceCall call;
    int status;
    std::string body;
  };
  const std::string sixty_four(64, 'a');
  const std::vector<Row> rows = {
      {"wrong signature", {.signature = sixty_four}, 403, R"({"error":"channel signature invalid: signature mismatch"})"},
      {"malformed signature", {.signature = "xyz"}, 403, R"({"error":"channel signature invalid: malformed signature"})"},
      {"unsigned", {.sign = false}, 403, R"({"error":"channel signature invalid: malformed signature"})"},
      {"no ip", {.ip = ""}, 403, R"({"error":"source ip inconsistent with permit"})"},
      {"no pfx", {.pfx = ""}, 403, R"({"error":"source ip inconsistent with permit"})"},
      {"pfx of another address", {.ip = "203.0.113.9", .pfx = "203.0.114"}, 403,
       R"({"error":"source ip inconsistent with permit"})"},
      {"no password", {.password = false}, 401, R"({"error":"访问密码错误或缺失（需 X-Access-Password 头）"})"},
  };
  for (const auto& row : rows) {
    auto r = device("POST", "/api/chat", chat, row.call);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(r.headers["content-type"], "application/json") << row.name;
  }
  // The same nonce twice: the second is a replay.
  EXPECT_EQ(device("POST", "/api/chat", chat, {.nonce = "onceonly1"}).status, 200);
  auto again = device("POST", "/api/chat", chat, {.nonce = "onceonly1"});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"channel nonce replayed"})");
  // Paths a relay may not reach.
  auto tools = device("GET", "/api/tools");
  EXPECT_EQ(tools.status, 403);
  EXPECT_EQ(tools.body, R"j({"error":"relay tunnel is chat-only (command & reply)"})j");
  EXPECT_EQ(device("GET", "/api/debug/state").body, R"({"error":"sensitive endpoint not available over relay channel"})");
  EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), 1u);
  EXPECT_FALSE(audited("http.channel_denied").empty());
  EXPECT_FALSE(audited("http.relay_ip_mismatch").empty());
}
