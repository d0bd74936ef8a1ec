// HTTP/2 with prior knowledge (h2c) on the server core, with Debian's HTTP/2 clients: curl,
// python3-httpx and h2load. Plain and JSON answers, HEAD, bodies over the limit, event streams
// and chunked producers, 100 concurrent streams on one connection, and a server stop that ends
// an open HTTP/2 connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "support/curl.hpp"
#include "support/h2_client.hpp"
#include "support/process.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

// How long a slow handler holds its stream on the connection's own thread, where the first runs
// (long enough to send the path's later streams to the pool).
constexpr auto kSlowHandler = 200ms;
// The streams that must be in a handler at once, and how long those on the pool wait for them:
// on a loaded machine the last of a hundred may start seconds after the first, so a handler holds
// its stream until they are all in rather than for a fixed time.
constexpr int kOverlap = 50;
constexpr auto kOverlapWait = 30s;

struct H2Fixture {
  std::atomic<int> in_slow{0};
  std::atomic<int> max_in_slow{0};
  std::mutex slow_mu;
  std::condition_variable slow_cv;
  const std::chrono::steady_clock::time_point slow_until = std::chrono::steady_clock::now() + kOverlapWait;
  std::atomic<int> wait_stopped{0};
  std::atomic<bool> forever_sent{false};
  std::atomic<bool> released{false};
  std::optional<net::Server> server;

  H2Fixture() {
    net::Router r;
    r.get("/hello", [](net::ServerRequest& req) {
      return net::ServerResponse::json(Json{{"path", req.path}, {"q", req.query_value("q").value_or("")}, {"version", req.version}});
    });
    r.post("/echo", [](net::ServerRequest& req) { return net::ServerResponse::json(*req.json); },
           net::RouteOptions::json_body());
    r.post("/size", [](net::ServerRequest& req) { return net::ServerResponse::text(std::to_string(req.body.size())); });
    r.get("/events", [](net::ServerRequest&) {
      return net::ServerResponse::sse([](net::EventChannel& ch, std::stop_token) {
        for (int i = 0; i < 3; ++i) {
          ch.send(net::sse_event("e" + std::to_string(i)));
          std::this_thread::sleep_for(20ms);
        }
      });
    });
    r.get("/forever", [this](net::ServerRequest&) {
      return net::ServerResponse::sse([this](net::EventChannel& ch, std::stop_token st) {
        ch.send(net::sse_event("first"));
        forever_sent = true;
        while (!st.stop_requested()) std::this_thread::sleep_for(10ms);
      });
    });
    r.get("/chunks", [](net::ServerRequest&) {
      return net::ServerResponse::chunked([](net::ChunkWriter& w) {
        // More than the client's flow-control window, in pieces.
        for (int i = 0; i < 64; ++i) w.write(std::string(16 * 1024, static_cast<char>('a' + i % 26)));
      }, "text/plain");
    });
    r.get("/wait", [this](net::ServerRequest& req) {
      for (int i = 0; i < 6000 && !req.stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      if (req.stop.stop_requested()) ++wait_stopped;
      return net::ServerResponse::text("done");
    });
    r.get("/slow", [this](net::ServerRequest&) {
      const int now = ++in_slow;
      int seen = max_in_slow.load();
      while (now > seen && !max_in_slow.compare_exchange_weak(seen, now)) {}
      if (net::this_loop() >= 0) {
        std::this_thread::sleep_for(kSlowHandler);
      } else {
        std::unique_lock l(slow_mu);
        slow_cv.notify_all();
        slow_cv.wait_until(l, slow_until, [&] { return max_in_slow.load() >= kOverlap; });
      }
      --in_slow;
      return net::ServerResponse::text("ok");
    });
    // A handler that waits for the client's next request, as a tool call waits for its approval.
    r.post("/hold", [this](net::ServerRequest&) {
      for (int i = 0; i < 500 && !released.load(); ++i) std::this_thread::sleep_for(10ms);
      return net::ServerResponse::text(released.load() ? "released" : "timeout");
    });
    // Answered later from a thread of its own; "drop" leaves the reply unanswered.
    r.get("/later", [](net::ServerRequest& req) {
      const bool drop = req.query_value("drop").has_value();
      return net::ServerResponse::later([drop](net::Reply reply) {
        if (drop) return;
        std::thread([reply] {
          std::this_thread::sleep_for(20ms);
          reply(net::ServerResponse::json(Json{{"later", true}}));
        }).detach();
      });
    });
    r.get("/release", [this](net::ServerRequest&) {
      released = true;
      return net::ServerResponse::text("ok");
    });
    server.emplace(std::move(r));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  testsupport::CurlResult h2(const std::string& path, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--http2-prior-knowledge");
    return testsupport::curl(server->base_url() + path, args);
  }
};

}  // namespace

TEST(H2c, CurlPlainJsonHeadAndLimits) {
  H2Fixture f;
  auto r = f.h2("/hello?q=x%20y");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.raw.starts_with("HTTP/2 200")) << r.raw;
  EXPECT_EQ(Json::parse(r.body), (Json{{"path", "/hello"}, {"q", "x y"}, {"version", 20}}));

  auto echo = f.h2("/echo", {"-H", "content-type: application/json", "--data-binary", R"({"a":[1,2]})"});
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, R"({"a":[1,2]})");
  EXPECT_EQ(f.h2("/echo", {"-H", "content-type: text/plain", "--data-binary", "{}"}).status, 415);
  qav_test::TempDir dir;
  const auto big = dir.path() / "big.json";
  {
    std::FILE* out = std::fopen(big.c_str(), "wb");
    const std::string pad(3 * 1024 * 1024, ' ');
    std::fwrite(pad.data(), 1, pad.size(), out);
    std::fclose(out);
  }
  EXPECT_EQ(f.h2("/echo", {"--data-binary", "@" + big.string(), "-H", "content-type: application/json"}).status, 413);

  auto head = f.h2("/hello", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(f.h2("/hello", {"-X", "PUT"}).headers["allow"], "GET,HEAD");
  EXPECT_EQ(f.h2("/nothing").status, 404);

  // An HTTP/1.1 request that asks to upgrade is answered over HTTP/1.1.
  auto upgrade = testsupport::curl(f.server->base_url() + "/hello", {"--http2"});
  EXPECT_TRUE(upgrade.raw.starts_with("HTTP/1.1 200")) << upgrade.raw;
}

// A stream's window opens as far as its body limit and one byte more: a body of the limit comes
// through whole; one that goes past it without announcing its length is answered 413 as soon as
// it does, having sent one byte too many at most, and is reset so that it sends no more. Of two
// bodies announced over the limit, both answered 413 on their heads, one may send the rest it
// announced (dropped) within the connection's drain budget, and the other, which does not fit
// what is left of it, is reset.
TEST(H2c, AStreamsWindowOpensAsFarAsItsLimit) {
  H2Fixture f;
  testsupport::H2Client c;
  ASSERT_TRUE(c.connect(f.server->port()));
  const size_t limit = net::kDefaultBodyLimit;
  const size_t announced = limit + limit / 2;
  const int32_t whole = c.request("POST", "/size", {}, limit, true);
  const int32_t over = c.request("POST", "/size", {}, 3 * limit, false);
  const testsupport::H2Client::Fields length = {{"content-length", std::to_string(announced)}};
  const int32_t big[] = {c.request("POST", "/size", length, announced, true),
                         c.request("POST", "/size", length, announced, true)};
  ASSERT_TRUE(c.run_until(
      [&] {
        return c.stream(whole).closed && (c.stream(over).closed || c.stream(over).sent > limit + 1) &&
               c.stream(big[0]).closed && c.stream(big[1]).closed;
      },
      60s));
  EXPECT_EQ(c.stream(whole).status, 200);
  EXPECT_EQ(c.stream(whole).body, std::to_string(limit));
  EXPECT_TRUE(c.stream(over).closed);
  EXPECT_EQ(c.stream(over).status, 413);
  EXPECT_LE(c.stream(over).sent, limit + 1);
  EXPECT_EQ(c.stream(over).reset, std::optional<uint32_t>(0));  // NO_ERROR: the answer stands
  int drained = 0, reset = 0;
  for (int32_t id : big) {
    const auto& s = c.stream(id);
    EXPECT_EQ(s.status, 413) << id;
    if (s.reset) {
      EXPECT_EQ(*s.reset, 0u) << id;
      EXPECT_LE(s.sent, 64u * 1024) << id;  // the default window, sent before the answer came
      ++reset;
    } else {
      EXPECT_EQ(s.sent, announced) << id;
      ++drained;
    }
  }
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(reset, 1);
}

TEST(H2c, LaterAnswers) {
  H2Fixture f;
  auto r = f.h2("/later");
  EXPECT_TRUE(r.raw.starts_with("HTTP/2 200")) << r.raw;
  EXPECT_EQ(r.body, R"({"later":true})");
  EXPECT_EQ(f.h2("/later?drop=1").status, 500);
}

TEST(H2c, StreamedBodies) {
  H2Fixture f;
  auto events = f.h2("/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.headers["content-type"], "text/event-stream");
  EXPECT_EQ(events.body, "data: e0\n\ndata: e1\n\ndata: e2\n\n");
  auto chunks = f.h2("/chunks");
  ASSERT_EQ(chunks.body.size(), 64u * 16 * 1024);
  EXPECT_EQ(chunks.body[16 * 1024], 'b');
}

TEST(H2c, HundredConcurrentStreamsOnOneConnection) {
  const std::string h2load = qav_test::find_program("h2load");
  if (h2load.empty()) GTEST_SKIP() << "h2load (nghttp2-client) is not installed";
  H2Fixture f;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = testsupport::run_process({h2load, "-n", "100", "-c", "1", "-m", "100", f.server->base_url() + "/slow"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("100 total, 100 started, 100 done, 100 succeeded"), std::string::npos) << r.out;
  // The handlers overlapped instead of running one after another: half of them were in at once,
  // so none waited out its time.
  EXPECT_GE(f.max_in_slow.load(), kOverlap);
  EXPECT_LT(took, kOverlapWait);
}

TEST(H2c, PythonHttpxClient) {
  // Debian's interpreter, which has Debian's python3-httpx and python3-h2.
  if (testsupport::run_process({"/usr/bin/python3", "-c", "import httpx, h2"}).exit_code != 0)
    GTEST_SKIP() << "python3-httpx and python3-h2 are not installed";
  H2Fixture f;
  const std::string script = R"(
import sys, httpx
with httpx.Client(http1=False, http2=True, base_url=sys.argv[1], timeout=20) as c:
    r = c.get("/hello")
    print(r.http_version, r.status_code, r.json()["version"])
    r = c.post("/echo", json={"k": "v"})
    print(r.http_version, r.status_code, r.text)
    with c.stream("GET", "/events") as s:
        print(s.http_version, "".join(s.iter_text()).count("data:"))
)";
  auto r = testsupport::run_process({"/usr/bin/python3", "-c", script, f.server->base_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "HTTP/2 200 20\nHTTP/2 200 {\"k\":\"v\"}\nHTTP/2 3\n");
}

TEST(H2c, HandlerWaitingForTheNextRequestOnItsConnection) {
  if (testsupport::run_process({"/usr/bin/python3", "-c", "import httpx, h2"}).exit_code != 0)
    GTEST_SKIP() << "python3-httpx and python3-h2 are not installed";
  H2Fixture f;
  // Both requests share the client's one HTTP/2 connection: the second must be read and answered
  // while the first one's handler waits.
  const std::string script = R"(
import sys, threading, time, httpx
with httpx.Client(http1=False, http2=True, base_url=sys.argv[1], timeout=20) as c:
    c.get("/hello")
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("hold", c.post("/hold", json={}).text))
    t.start()
    time.sleep(0.3)
    out["release"] = c.get("/release").text
    t.join()
    print(out["hold"], out["release"])
)";
  auto r = testsupport::run_process({"/usr/bin/python3", "-c", script, f.server->base_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "released ok\n");
}

// Stopping the server ends an HTTP/2 connection whose event stream is still open.
// A client that gives up on a stream (here: curl ending at its time limit) stops that
// stream's handler.
TEST(H2c, HandlerSeesItsClientGoAway) {
  H2Fixture f;
  // Time enough for curl to start and send on a loaded machine; the handler would wait a minute.
  auto r = f.h2("/wait", {"--max-time", "3"});
  EXPECT_NE(r.exit_code, 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (f.wait_stopped.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.wait_stopped.load(), 1);
}

TEST(H2c, StopEndsOpenConnections) {
  H2Fixture f;
  std::optional<testsupport::CurlResult> r;
  std::thread client([&] { r = f.h2("/forever", {"--max-time", "60"}); });
  // curl may take a while to start on a loaded machine; stopping before it connected would
  // leave it to connect to whatever takes the port next.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while ((f.server->active_connections() == 0 || !f.forever_sent.load()) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  // The first event was handed to the connection; this leaves it time to reach curl.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.server->active_connections(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  f.server->stop();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not curl's own minute
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("data: first"), std::string::npos);
}

namespace {

// HTTP/2 frames written by hand, for clients that no library would be.
std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24 & 0x7f);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kHeadersFrame = 1, kSettingsFrame = 4, kPingFrame = 6;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

size_t rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// A few hundred KiB on the wire that HPACK would expand to gigabytes: one 4000-byte field goes
// into the dynamic table, then every stream names it again thousands of times (one byte each).
// Each stream is answered 431 and the connection's memory stays bounded.
TEST(H2c, HpackHeaderBombIsRefusedWithinBoundedMemory) {
  H2Fixture f;
  testsupport::RawClient c;
  ASSERT_TRUE(c.connect(f.server->port()));
  ASSERT_TRUE(c.send(std::string(kPreface) + h2_frame(kSettingsFrame, 0, 0, "")));

  std::string first;
  first += '\x83';  // :method POST
  first += '\x86';  // :scheme http
  first += '\x84';  // :path /
  first += '\x40';  // literal with incremental indexing, new name
  first += '\x03';
  first += "x-a";
  first += '\x7f';  // value length 4000 = 127 + 3873
  first += '\xa1';
  first += '\x1e';
  first += std::string(4000, 'a');
  const std::string refs(16000, '\xbe');  // index 62: the field above

  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  const size_t before = rss_bytes();
  std::thread sampler([&] {
    while (!done.load()) {
      const size_t now = rss_bytes();
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string wire;
  for (uint32_t i = 0; i < 8; ++i) {
    const std::string block = i == 0 ? first + refs.substr(0, 16384 - first.size()) : std::string(refs.substr(0, 16000));
    wire += h2_frame(kHeadersFrame, kEndHeaders, 1 + 2 * i, block);  // the streams stay open
  }
  c.send(wire);
  c.read_until("never", 1s);  // whatever comes back; the connection may also be ended
  std::this_thread::sleep_for(300ms);
  done = true;
  sampler.join();
  EXPECT_LT(peak.load() - std::min(peak.load(), before), 64u * 1024 * 1024);

  // The server still serves a normal client.
  auto r = f.h2("/hello");
  EXPECT_EQ(r.status, 200) << r.raw;
}

// Connections that only keep HTTP/2 alive (a PING now and then) are idle for the slot rules:
// with every slot held by them, a new client is still answered.
TEST(H2c, PingOnlyConnectionsGiveWayToANewClient) {
  H2Fixture f;
  std::vector<std::unique_ptr<testsupport::RawClient>> idle;
  const std::string hello = std::string(kPreface) + h2_frame(kSettingsFrame, 0, 0, "");
  for (int i = 0; i < 256; ++i) {
    auto c = std::make_unique<testsupport::RawClient>();
    ASSERT_TRUE(c->connect(f.server->port()));
    c->send(hello);
    idle.push_back(std::move(c));
  }
  // Every one of them is in and has been answered before the newcomer comes.
  for (auto& c : idle) c->read_until(std::string_view("\x00\x00\x00\x04\x01", 5), 30s);
  for (auto& c : idle) c->send(h2_frame(kPingFrame, 0, 0, "12345678"));
  std::this_thread::sleep_for(100ms);
  for (int round = 0; round < 3; ++round) {
    testsupport::RawClient c;
    ASSERT_TRUE(c.connect(f.server->port()));
    c.send("GET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    const std::string answer = c.read_response(30s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << "round " << round << ": " << answer;
    for (auto& i : idle) i->send(h2_frame(kPingFrame, 0, 0, "12345678"));
  }
}
