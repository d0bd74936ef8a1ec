// net::Server under hostile clients: endless chunk lines and trailers, slow and silent sockets,
// more connections than slots, and a crash on a connection thread. Real sockets on 127.0.0.1;
// the server runs in this process, so its memory is this process's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/crash.hpp"
#include "net/http_connection.hpp"
#include "net/http_server.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::Tricklers;

namespace {

net::ServerOptions test_options() {
  net::ServerOptions o;
  o.name = "limits-http";
  o.stop_grace = 2s;
  return o;
}

net::Server& with_routes(net::Server& s) {
  s.router()
      .get("/fine", [](net::ServerRequest&) { return net::ServerResponse::text("fine"); })
      .post("/sink", [](net::ServerRequest& r) { return net::ServerResponse::text(std::to_string(r.body.size())); });
  return s;
}

template <class Pred>
bool limits_eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A whole request on a fresh connection, from `from`; the raw response.
std::string get_fine(const net::Server& s, const char* from = nullptr) {
  RawClient c;
  if (!c.connect(s.port(), "127.0.0.1", from)) return "connect failed";
  if (!c.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n")) return "send failed";
  return c.read_response(10s);
}

std::string body_of(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

// "VmRSS" / "VmHWM" of this process, in KiB.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Starts the peak (VmHWM) over from the present resident size; best effort.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// Input without an end where the parser must see an end before going on: the read buffer stops
// it at its bound, the client gets an answer, and the next request is served.
TEST(HttpServerLimits, EndlessChunkLinesAndTrailersAreRefusedWithinTheBuffer) {
  net::Server s(test_options());
  with_routes(s);
  ASSERT_TRUE(s.start("127.0.0.1", 0));
  const std::string chunked = "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;   // sent once
    std::string repeat;  // then sent again and again, up to 1 GiB
    std::string status_line;
    std::string body;  // the start of the body
  };
  const Case cases[] = {
      {"1 GiB chunk extension", chunked + "1;ext=", std::string(64 * 1024, 'e'),
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: chunk line too long"},
      {"1 GiB of trailer fields", chunked + "0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"},
      {"small chunks, each with an extension", chunked, "1;ext=" + std::string(200, 'x') + "\r\nz\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: "},
      {"1 GiB request head", "GET /fine HTTP/1.1\r\nX-Big: ", std::string(64 * 1024, 'h'),
       "HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"},
  };
  constexpr size_t kGiB = size_t{1} << 30;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset_peak();
    const long before = status_kib("VmRSS");
    RawClient c;
    ASSERT_TRUE(c.connect(s.port()));
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      if (!c.send(tc.start)) return;
      // A blocking send: it ends when the server has closed the connection.
      while (sent.load() < kGiB && c.send(tc.repeat)) sent += tc.repeat.size();
    });
    const std::string res = c.read_response(20s);
    sender.join();
    EXPECT_TRUE(res.starts_with(tc.status_line + "\r\n")) << res.substr(0, 200);
    EXPECT_NE(res.find("Connection: close"), std::string::npos) << res.substr(0, 200);
    EXPECT_TRUE(body_of(res).starts_with(tc.body)) << body_of(res);
    // The server stopped reading long before the end.
    EXPECT_LT(sent.load(), kGiB / 8);
    const long peak = status_kib("VmHWM");
    if (before > 0 && peak > 0) {
      EXPECT_LT(peak - before, 48 * 1024) << "KiB over the resident size before";
    }
    EXPECT_EQ(body_of(get_fine(s)), "fine");
  }
  EXPECT_TRUE(limits_eventually([&] { return s.active_connections() == 0; }));
}

// A head that trickles in, or never starts, ends at its deadline however the bytes come.
TEST(HttpServerLimits, SlowAndSilentClientsAreCutOffAtTheirDeadlines) {
  const net::ServerOptions defaults;
  EXPECT_EQ(defaults.first_byte_timeout, 10s);
  EXPECT_EQ(defaults.head_timeout, 10s);
  EXPECT_EQ(defaults.max_per_peer, 16u);

  net::ServerOptions o = test_options();
  o.first_byte_timeout = 1s;
  o.head_timeout = 1s;
  // Far longer than any case may take: only the deadlines can end these connections in time.
  o.read_timeout = 60s;
  o.idle_timeout = 60s;
  net::Server s(o);
  with_routes(s);
  ASSERT_TRUE(s.start("127.0.0.1", 0));

  struct Case {
    const char* name;
    std::string before;  // a whole exchange first (keep-alive), or nothing
    std::string start;   // the head's first bytes
    bool trickle;        // then one more byte every 100 ms, without end
    std::string want;    // the start of what the client receives before the close
  };
  const Case cases[] = {
      {"silent socket", "", "", false, ""},
      {"head trickling in", "", "GET /fine HTTP/1.1\r\nX-Slow: ", true, "HTTP/1.1 408 Request Timeout\r\n"},
      {"next head on a kept-alive connection", "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n", "GET /fine HTTP/1.1\r\n",
       true, "HTTP/1.1 408 Request Timeout\r\n"},
      {"stalled in the HTTP/2 preface", "", "PRI * HTT", false, "HTTP/1.1 408 Request Timeout\r\n"},
      {"stalled head", "", "GET /fine HTTP/1.1\r\nHost: x\r\n", false, "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c;
    ASSERT_TRUE(c.connect(s.port()));
    if (!tc.before.empty()) {
      ASSERT_TRUE(c.send(tc.before));
      EXPECT_EQ(body_of(c.read_response()), "fine");
    }
    if (!tc.start.empty()) {
      ASSERT_TRUE(c.send(tc.start));
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
      while (tc.trickle && !done.load() && c.send("a")) std::this_thread::sleep_for(100ms);
    });
    const std::string got = c.read_to_eof(20s);
    done = true;
    trickler.join();
    EXPECT_TRUE(c.eof()) << "still open";
    EXPECT_TRUE(got.starts_with(tc.want)) << got;
    if (!tc.want.empty()) {
      EXPECT_EQ(body_of(got), "Request Timeout");
    }
  }
  EXPECT_EQ(body_of(get_fine(s)), "fine");
  EXPECT_TRUE(limits_eventually([&] { return s.active_connections() == 0; }));
}

namespace {

// Handlers that wait until released, so that a test knows which connections are busy. Released
// at the latest when it goes; the handlers keep its state alive.
class Hold {
 public:
  ~Hold() { release(); }
  void route(net::Server& s) {
    s.router().get("/hold", [st = st_](net::ServerRequest&) {
      std::unique_lock lock(st->mu);
      ++st->inside;
      st->cv.notify_all();
      st->cv.wait_for(lock, 30s, [&] { return st->open; });
      return net::ServerResponse::text("held");
    });
  }
  bool wait_inside(int n) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, 10s, [&] { return st_->inside >= n; });
  }
  void release() {
    std::lock_guard lock(st_->mu);
    st_->open = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

constexpr std::string_view kHold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

}  // namespace

// At most 16 connections from one address: past that, a busy peer is refused while others are
// served; an idle connection of its own makes room instead.
TEST(HttpServerLimits, OnePeerHoldsAtMostSixteenConnections) {
  net::ServerOptions o = test_options();
  o.loopback_exempt = false;  // the only peers a test has are loopback ones
  net::Server s(o);
  Hold hold;  // released before the server stops
  with_routes(s);
  hold.route(s);
  ASSERT_TRUE(s.start("127.0.0.1", 0));
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 16; ++i) {
    busy.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(busy.back()->connect(s.port()));
    ASSERT_TRUE(busy.back()->send(kHold));
  }
  ASSERT_TRUE(hold.wait_inside(16));

  RawClient extra;
  ASSERT_TRUE(extra.connect(s.port()));
  const std::string refused = extra.read_to_eof(30s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_EQ(body_of(refused), "too many connections\n");
  // Another address is not held back.
  EXPECT_EQ(body_of(get_fine(s, "127.0.0.2")), "fine");

  // Answered, the sixteen idle on keep-alive: a new connection of the same peer takes the place
  // of one of them, and the rest go on.
  hold.release();
  for (auto& k : busy) EXPECT_EQ(body_of(k->read_response()), "held");
  EXPECT_EQ(body_of(get_fine(s)), "fine");
  size_t closed = 0;
  for (auto& k : busy) {
    if (k->send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n") && body_of(k->read_response()) == "fine") continue;
    ++closed;
  }
  EXPECT_EQ(closed, 1u);
}

// With every slot taken, the connection idle longest is closed for a newcomer; only when every
// connection is busy is the newcomer refused, for as long as they stay.
TEST(HttpServerLimits, FullServerClosesIdleConnectionsFirst) {
  net::ServerOptions o = test_options();
  o.max_connections = 3;
  o.max_per_peer = 0;
  net::Server s(o);
  Hold hold;  // released before the server stops
  with_routes(s);
  hold.route(s);
  ASSERT_TRUE(s.start("127.0.0.1", 0));

  RawClient a, b, c;
  for (RawClient* k : {&a, &b, &c}) {
    ASSERT_TRUE(k->connect(s.port()));
    ASSERT_TRUE(k->send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(k->read_response()), "fine");
    std::this_thread::sleep_for(20ms);  // a idles longest, then b, then c
  }
  RawClient d;
  ASSERT_TRUE(d.connect(s.port()));
  ASSERT_TRUE(d.send(kHold));
  ASSERT_TRUE(hold.wait_inside(1));
  a.read_to_eof(30s);
  EXPECT_TRUE(a.eof());
  EXPECT_EQ(a.buffer(), "");

  // b and c go busy too: nobody idles, a newcomer is refused.
  ASSERT_TRUE(b.send(kHold));
  ASSERT_TRUE(c.send(kHold));
  ASSERT_TRUE(hold.wait_inside(3));
  const std::string refused = get_fine(s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;

  hold.release();
  for (RawClient* k : {&b, &c, &d}) EXPECT_EQ(body_of(k->read_response()), "held");
  EXPECT_EQ(body_of(get_fine(s)), "fine");
}

// Every slot taken by slow or silent sockets from sixteen addresses: a normal client is served
// all the same, the rest end at their deadlines, and memory stays bounded.
TEST(HttpServerLimits, ManySlowAndSilentSocketsDoNotLockOutANormalClient) {
  net::ServerOptions o = test_options();
  o.first_byte_timeout = 5s;
  o.head_timeout = 5s;
  o.read_timeout = 60s;
  o.reserved_slots = 0;  // let them fill every slot
  net::Server s(o);
  with_routes(s);
  ASSERT_TRUE(s.start("127.0.0.1", 0));
  reset_peak();
  const long before = status_kib("VmRSS");

  std::vector<std::unique_ptr<RawClient>> silent, slow;
  for (int peer = 0; peer < 16; ++peer) {
    const std::string from = "127.0.1." + std::to_string(10 + peer);
    for (int i = 0; i < 16; ++i) {
      auto k = std::make_unique<RawClient>();
      ASSERT_TRUE(k->connect(s.port(), "127.0.0.1", from.c_str())) << from;
      if (i % 2 == 0) {
        ASSERT_TRUE(k->send("G"));
        slow.push_back(std::move(k));
      } else {
        silent.push_back(std::move(k));
      }
    }
  }
  ASSERT_TRUE(limits_eventually([&] { return s.active_connections() == 256; }));

  // The slow ones keep sending, one byte each every 100 ms.
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (!done.load()) {
      for (auto& k : slow) (void)k->send("E");
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string normal = get_fine(s);
  EXPECT_EQ(body_of(normal), "fine") << normal;

  // Within their deadlines every one of them is answered or closed.
  for (auto& k : silent) k->read_to_eof(15s);
  for (auto& k : slow) k->read_to_eof(15s);
  done = true;
  trickler.join();
  size_t timed_out = 0;
  for (auto& k : slow) {
    EXPECT_TRUE(k->eof());
    if (k->buffer().starts_with("HTTP/1.1 408")) ++timed_out;
  }
  for (auto& k : silent) EXPECT_TRUE(k->eof());
  // The normal client took the place of one idle socket: a silent one, or at most one slow one
  // whose first byte had not been read yet.
  EXPECT_GE(timed_out + 1, slow.size());

  const long peak = status_kib("VmHWM");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kRoomKib = 256 * 1024;  // the sanitizer's shadow and quarantine count too
#else
  constexpr long kRoomKib = 64 * 1024;
#endif
  if (before > 0 && peak > 0) {
    EXPECT_LT(peak - before, kRoomKib) << "KiB over the resident size before";
  }
  EXPECT_EQ(body_of(get_fine(s)), "fine");
  EXPECT_TRUE(limits_eventually([&] { return s.active_connections() == 0; }));
}

// Local clients do not share one budget of sixteen: forty busy connections from 127.0.0.1 are
// all served, and the global cap still holds for them.
TEST(HttpServerLimits, LoopbackPeersAreNotHeldToThePerAddressCap) {
  net::ServerOptions o = test_options();
  o.max_connections = 48;
  net::Server s(o);
  Hold hold;  // released before the server stops
  with_routes(s);
  hold.route(s);
  ASSERT_TRUE(s.start("127.0.0.1", 0));
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 48; ++i) {
    busy.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(busy.back()->connect(s.port()));
    ASSERT_TRUE(busy.back()->send(kHold));
  }
  ASSERT_TRUE(hold.wait_inside(48));
  const std::string refused = get_fine(s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  hold.release();
  for (auto& k : busy) EXPECT_EQ(body_of(k->read_response()), "held");
}

// Three hundred heads trickling in at a byte a second, from one address or from thirty, and
// reconnecting when closed: a normal client is answered again and again, without waiting for a
// slot to come free (their heads are allowed far longer than the wait here). How soon it is
// answered, bench_http_slots measures.
TEST(HttpServerLimits, TricklingHeadsGiveWayToANormalClient) {
  for (int addresses : {1, 30}) {
    SCOPED_TRACE(addresses);
    net::ServerOptions o = test_options();
    o.head_timeout = 300s;
    net::Server s(o);
    with_routes(s);
    ASSERT_TRUE(s.start("127.0.0.1", 0));
    Tricklers tricklers(s.port(), 300, addresses);
    ASSERT_TRUE(limits_eventually([&] { return s.active_connections() >= 250; }));
    std::this_thread::sleep_for(500ms);  // past the grace of new connections
    for (int round = 0; round < 8; ++round) {
      RawClient c;
      ASSERT_TRUE(c.connect(s.port()));
      ASSERT_TRUE(c.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string got = c.read_response(60s);
      EXPECT_EQ(body_of(got), "fine") << "round " << round << ": " << got.substr(0, 80);
      std::this_thread::sleep_for(300ms);
    }
  }
}

// ---- A crash on a server thread ----------------------------------------------------------------

namespace {

volatile int g_keep_going = 1;

[[gnu::noinline]] size_t recurse(size_t depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_keep_going == 0) return depth;
  return recurse(depth + 1) + static_cast<size_t>(frame[0]);
}

// A data directory that the death-test child (a fresh run of this binary) finds too.
class SharedDir {
 public:
  SharedDir() {
    if (const char* p = std::getenv(kVar); p != nullptr && *p != '\0') {
      path_ = p;
      return;
    }
    own_.emplace();
    path_ = own_->path();
    ::setenv(kVar, path_.c_str(), 1);
  }
  ~SharedDir() {
    if (own_) ::unsetenv(kVar);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr const char* kVar = "QAV_TEST_SERVER_CRASH_DIR";
  std::optional<qav_test::TempDir> own_;
  std::filesystem::path path_;
};

}  // namespace

TEST(HttpServerCrash, StackOverflowOnAConnectionThreadLeavesARecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedDir dir;
  EXPECT_EXIT(
      {
        crash::install(dir.path());
        net::ServerOptions o;
        o.name = "crashsrv";
        net::Server s(o);
        s.router().get("/deep", [](net::ServerRequest&) {
          // The room a sanitizer's 32 KiB alternate stack leaves where the signal frame is large.
          // A guard page below it turns an overflow into a second fault instead of silent harm.
          constexpr size_t kGuard = 4096, kRoom = 16 * 1024;
          void* mem = ::mmap(nullptr, kGuard + kRoom, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (mem == MAP_FAILED || ::mprotect(mem, kGuard, PROT_NONE) != 0) std::exit(6);
          stack_t ss{};
          ss.ss_sp = static_cast<char*>(mem) + kGuard;
          ss.ss_size = kRoom;
          if (::sigaltstack(&ss, nullptr) != 0) std::exit(6);
          return net::ServerResponse::text(std::to_string(recurse(0)));
        });
        if (!s.start("127.0.0.1", 0)) std::exit(3);
        RawClient c;
        if (!c.connect(s.port()) || !c.send("GET /deep HTTP/1.1\r\nHost: x\r\n\r\n")) std::exit(4);
        c.read_response(30s);
        std::exit(5);
      },
      testing::KilledBySignal(SIGSEGV), "\\[QAV\\] PANIC \"fatal signal SIGSEGV\"");
  auto records = crash::tail(dir.path(), 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "fatal signal SIGSEGV");
  EXPECT_EQ(records[0]["thread"], "crashsrv-loop");
}

// A client whose whole request waits unread in its socket (its loop is behind, on a busy
// machine) is not taken for the slowest head when a newcomer needs its slot.
TEST(HttpServerLimits, AnUnreadRequestIsNotTakenForASlowHead) {
  using net::detail::Phase;
  using net::detail::SlotState;
  auto run = std::make_shared<net::detail::RunState>();
  run->options.max_connections = 2;
  run->options.reserved_slots = 0;
  int trickler[2], waiting[2], newcomer[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, trickler), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, waiting), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, newcomer), 0);
  auto st_trickler = std::make_shared<SlotState>();
  auto st_waiting = std::make_shared<SlotState>();
  ASSERT_NE(run->admit(trickler[0], "10.0.0.1", st_trickler), 0u);
  ASSERT_NE(run->admit(waiting[0], "10.0.0.2", st_waiting), 0u);
  // Both have been reading a head for a second: the trickler's ten bytes were read, the other
  // client's request is all still in the socket.
  const int64_t a_second_ago = SlotState::now_ns() - 1'000'000'000;
  st_trickler->move_to(Phase::pending, 10, a_second_ago);
  st_waiting->move_to(Phase::pending, 0, a_second_ago);
  const std::string request = "GET /fine HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(waiting[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));

  EXPECT_NE(run->admit(newcomer[0], "10.0.0.3", std::make_shared<SlotState>()), 0u);
  EXPECT_EQ(st_trickler->phase.load(), static_cast<int>(Phase::evicted));
  EXPECT_EQ(st_waiting->phase.load(), static_cast<int>(Phase::pending));
  for (int* p : {trickler, waiting, newcomer}) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

namespace {

size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::string h2_frame_bytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift & (shift == 24 ? 0x7f : 0xff));
  f += payload;
  return f;
}

}  // namespace

// A big answer to a client that reads slowly but without pause: each piece the client takes
// moves the write deadline on, so the answer arrives whole though it takes many times
// write_timeout; a client that stops reading is still cut off.
TEST(HttpServerLimits, ABigAnswerToASlowReaderArrivesWholeAndAStalledOneIsCut) {
  constexpr size_t kBody = 16u << 20;
  net::ServerOptions o = test_options();
  o.write_timeout = 1s;  // far over the slow reader's pause, far under the stalled one's
  net::Server s(o);
  s.router().get("/big", [](net::ServerRequest&) { return net::ServerResponse::text(std::string(kBody, 'b')); });
  ASSERT_TRUE(s.start("127.0.0.1", 0));

  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalls" : "reads slowly");
    RawClient c;
    ASSERT_TRUE(c.connect(s.port()));
    int small = 64 * 1024;  // little room on the client's side: the server waits on the client
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    size_t got = 0;
    bool closed = false;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<char> buf(64 * 1024);
    bool stalled = false;
    while (std::chrono::steady_clock::now() - t0 < 60s) {
      if (stall && !stalled && got > (1u << 20)) {
        std::this_thread::sleep_for(10s);  // ten times write_timeout, once; then read on at speed
        stalled = true;
      }
      const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got += static_cast<size_t>(n);
      if (got >= kBody) break;
      if (!stalled) std::this_thread::sleep_for(10ms);  // about 6 MiB/s: seconds for the whole answer
    }
    if (stall) {
      EXPECT_TRUE(closed);
      EXPECT_LT(got, kBody);
    } else {
      EXPECT_GT(std::chrono::steady_clock::now() - t0, o.write_timeout * 2);
      EXPECT_FALSE(closed) << "cut after " << got << " bytes";
      EXPECT_GE(got, kBody);
    }
  }
}

// A client that asks for an endless event stream and never reads: the producer (standing for a
// provider's answer read as it comes) is held once a few MiB wait for the client, and once the
// client has taken nothing for write_timeout the stream ends and the producer's send fails. Over
// HTTP/1.1 and HTTP/2 alike.
TEST(HttpServerLimits, AStreamNobodyReadsHoldsItsProducerAndEnds) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"http/1.1", "GET /flood HTTP/1.1\r\nhost: x\r\n\r\n"},
      // Preface, SETTINGS, HEADERS (GET, http, x, /flood) with END_STREAM and END_HEADERS; the
      // client's window is never opened beyond its first 64 KiB.
      {"h2", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame_bytes(4, 0, 0, "") +
                 h2_frame_bytes(1, 5, 1, std::string("\x82\x86\x41\x01x\x44\x06/flood", 13))},
  };
  constexpr size_t kOffered = 300u << 20;
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kHeld = 256u << 20;  // ThreadSanitizer's shadow of what is held counts too
#else
  constexpr size_t kHeld = 64u << 20;
#endif
  for (const auto& c : cases) {
    std::atomic<size_t> produced{0};
    std::atomic<bool> ended{false};
    net::Router r;
    r.get("/flood", [&](net::ServerRequest&) {
      return net::ServerResponse::sse([&](net::EventChannel& ch, std::stop_token) {
        const std::string piece = "data: " + std::string(64 * 1024, 'x') + "\n\n";
        while (produced.load() < kOffered && ch.send(piece)) produced += piece.size();
        ended = true;
      });
    });
    net::ServerOptions o;
    o.write_timeout = std::chrono::milliseconds(1500);
    net::Server server(std::move(r), o);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    const size_t before = resident_bytes();
    size_t peak = before;
    testsupport::RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Little room on the client's side, so that the server's writes stall soon.
    int small = 64 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send(c.request);
    const auto t0 = std::chrono::steady_clock::now();
    while (!ended.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
      peak = std::max(peak, resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended.load()) << c.name << ": the producer was never stopped";
    EXPECT_LT(produced.load(), 64u << 20) << c.name;
    EXPECT_LT(peak - before, kHeld) << c.name;
    server.stop();
  }
}
