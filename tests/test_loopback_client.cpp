#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_server.hpp"
#include "net/loopback_client.hpp"

using namespace std::chrono_literals;
using fakes::RawConnection;
using fakes::RawServer;

namespace {

std::string lb_ok(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra_headers, body);
}

std::string lb_chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

constexpr std::string_view kLbChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Answers every request of a connection with its target until the client closes it.
RawServer::Handler lb_echo_target(std::string_view extra_headers = "") {
  return [extra = std::string(extra_headers)](RawConnection& c) {
    while (auto req = c.read_request()) {
      if (!c.write(lb_ok(req->target, extra))) return;
    }
  };
}

net::Request lb_post(std::string url, std::string body = "{}") {
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"x-qav-worker-token", "t"}, {"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

uint16_t lb_closed_port() {
  uint16_t port;
  {
    RawServer s([](RawConnection&) {});
    port = s.port();
  }
  return port;
}

}  // namespace

TEST(LoopbackClient, SendsTheRequestAndReadsStatusHeadersAndBody) {
  RawServer srv([](RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    c.write(fmt::format("HTTP/1.1 404 Not Found\r\nX-Seen: {}|{}|{}\r\nContent-Length: 7\r\n\r\nmissing",
                        req->method, req->header("x-qav-worker-token").value_or(""), req->body));
  });
  net::LoopbackClient client;
  auto r = client.send(lb_post(srv.url("/w/approve"), R"({"id":"ap-1"})"), 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);  // an answer, not an error
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->header("x-seen"), R"(POST|t|{"id":"ap-1"})");
  EXPECT_EQ(r->body, "missing");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].target, "/w/approve");
  EXPECT_EQ(srv.requests()[0].header("content-length"), "13");

  RawServer chunked(RawServer::reply(std::string(kLbChunkedHead) + lb_chunk("{\"a\":") + lb_chunk("1}") + "0\r\n\r\n"));
  auto c = client.send(lb_post(chunked.url("/w/x")), 5s);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->body, R"({"a":1})");
  // A body that runs to the end of the connection.
  RawServer to_end(RawServer::reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"));
  auto e = client.send(lb_post(to_end.url("/w/x")), 5s);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->body, "all of it");
}

TEST(LoopbackClient, CallsShareKeptConnections) {
  RawServer srv(lb_echo_target());
  net::LoopbackClient client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.send(lb_post(srv.url(fmt::format("/w/{}", i))), 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, fmt::format("/w/{}", i));
  }
  EXPECT_EQ(srv.connections(), 1);
  // Copies share them; calls at once take one each and leave them for the next.
  std::atomic<int> good{0};
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&, copy = client, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string path = fmt::format("/{}/{}", t, i);
          auto r = copy.send(lb_post(srv.url(path)), 5s);
          if (r && r->body == path) ++good;
        }
      });
    for (auto& c : callers) c.join();
  };
  burst();
  burst();
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(srv.connections(), 9);
  // A call on a connection of its own neither takes a kept one nor leaves its own behind.
  const int before = srv.connections();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send(lb_post(srv.url("/w/chat")), 5s, {}, true));
  EXPECT_EQ(srv.connections(), before + 2);
  ASSERT_TRUE(client.send(lb_post(srv.url("/w/ping")), 5s));
  EXPECT_EQ(srv.connections(), before + 2);
  // An answer that closes its connection leaves nothing to keep; another port, its own.
  RawServer closing(lb_echo_target("Connection: close\r\n"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(lb_post(closing.url("/w/c")), 5s));
  EXPECT_EQ(closing.connections(), 3);
}

TEST(LoopbackClient, AKeptConnectionTheServerLetGoIsReplacedUnseen) {
  // Each connection answers one request and then ends, with a close or a reset, while the
  // client keeps it: the next call finds out only as it uses it.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    RawServer srv([reset](RawConnection& c) {
      auto req = c.read_request();
      if (!req || !c.write(lb_ok(req->target))) return;
      if (reset) c.reset();
    });
    net::LoopbackClient client;
    for (int i = 0; i < 4; ++i) {
      auto r = client.send(lb_post(srv.url("/w/ping")), 5s);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, "/w/ping");
    }
    EXPECT_EQ(srv.connections(), 4);
  }
  // A call on a connection of its own is sent once: what fails is its answer.
  RawServer drops([](RawConnection& c) { c.read_request(); });
  net::LoopbackClient client;
  auto r = client.send(lb_post(drops.url("/w/chat")), 5s, {}, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("incomplete message"), std::string::npos) << r.error();
  EXPECT_EQ(drops.connections(), 1);
}

TEST(LoopbackClient, ErrorsReadAsTheHttpClientsDo) {
  struct Case {
    const char* name;
    RawServer::Handler handler;  // empty: nothing listens
    std::string prefix;          // "{url}" stands for the request URL
    std::string words;
    std::chrono::milliseconds timeout = 5s;
  };
  auto pause_forever = [](std::string bytes) {
    return [bytes](RawConnection& c) {
      if (!c.read_request()) return;
      c.write(bytes);
      c.pause(10s);
    };
  };
  const std::string sending = "error sending request for url ({url}): ";
  const std::string decoding = "error decoding response body: ";
  const std::vector<Case> cases = {
      {"connection refused", {}, sending, "tcp connect error: connection refused"},
      {"no head within the time", pause_forever(""), sending, "operation timed out", 300ms},
      {"part of the head within the time", pause_forever("HTTP/1.1 200 OK\r\n"), sending, "operation timed out",
       300ms},
      {"slow body past the time", pause_forever(lb_ok("0123456789").substr(0, 45)), decoding, "operation timed out",
       300ms},
      {"closed before any answer", [](RawConnection& c) { c.read_request(); }, sending,
       "incomplete message: connection closed before message completed"},
      {"reset before any answer",
       [](RawConnection& c) {
         if (c.read_request()) c.reset();
       },
       sending, "connection reset by peer"},
      {"body shorter than its length", RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       decoding, "incomplete message"},
      {"chunked body cut off", RawServer::reply(std::string(kLbChunkedHead) + lb_chunk("abc") + "5\r\nab"), decoding,
       "incomplete message"},
      {"not http", RawServer::reply("SSH-2.0-OpenSSH\r\n\r\n"), sending, "invalid http response"},
  };
  net::LoopbackClient client;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<RawServer> srv;
    if (tc.handler) srv.emplace(tc.handler);
    const std::string url = fmt::format("http://127.0.0.1:{}/w/chat", srv ? srv->port() : lb_closed_port());
    std::string prefix = tc.prefix;
    if (auto at = prefix.find("{url}"); at != std::string::npos) prefix.replace(at, 5, url);
    auto r = client.send(lb_post(url), tc.timeout);
    ASSERT_FALSE(r) << r->status << " " << r->body;
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_NE(r.error().find(tc.words), std::string::npos) << r.error();
  }
  auto bad = client.send(lb_post("http://localhost:1/w/chat"), 5s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("builder error for url (http://localhost:1/w/chat): ")) << bad.error();
}

TEST(LoopbackClient, AStopEndsAWaitingCallAndDropsItsConnection) {
  std::promise<bool> closed;
  RawServer srv([&](RawConnection& c) {
    if (!c.read_request()) return;
    closed.set_value(c.wait_closed(10s));
  });
  net::LoopbackClient client;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = client.send(lb_post(srv.url("/w/chat")), 0ms, stop.get_token());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), net::kCancelled);
  EXPECT_TRUE(closed.get_future().get());  // the worker sees its caller go

  RawServer untouched(lb_echo_target());
  auto none = client.send(lb_post(untouched.url("/w/chat")), 5s, stop.get_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), net::kCancelled);
  EXPECT_EQ(untouched.connections(), 0);
}

// send_once: the body goes only after the server's "100 Continue", so a failure tells whether
// the server can have the request.
TEST(LoopbackClient, SendOnceSendsTheBodyAfterTheServersContinue) {
  RawServer srv([](RawConnection& c) {
    auto req = c.read_request();  // answers the expected "100 Continue"
    if (req) c.write(lb_ok(req->body));
  });
  net::LoopbackClient client;
  auto r = client.send_once(lb_post(srv.url("/w/chat"), R"({"message":"hi"})"), 5s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"message":"hi"})");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].header("expect"), "100-continue");
  EXPECT_EQ(srv.connections(), 1);
  // A connection of its own each time: never one kept from an earlier call.
  ASSERT_TRUE(client.send_once(lb_post(srv.url("/w/chat"), "{}"), 5s));
  EXPECT_EQ(srv.connections(), 2);
}

TEST(LoopbackClient, SendOnceTellsWhetherTheBodyWentOut) {
  struct Case {
    const char* name;
    RawServer::Handler handler;  // empty: nothing listens
    bool body_sent;
    std::string words;
    std::chrono::milliseconds timeout = 5s;
  };
  const std::vector<Case> cases = {
      {"connection refused", {}, false, "tcp connect error: connection refused"},
      // A server killed before it read the request: its socket is reset, or closed.
      {"reset before the continue",
       [](RawConnection& c) {
         if (c.read_head()) c.reset();
       },
       false, "connection reset by peer"},
      {"closed before the continue",
       [](RawConnection& c) {
         if (c.read_head()) c.close();
       },
       false, "incomplete message"},
      {"no continue within the time",
       [](RawConnection& c) {
         if (c.read_head()) c.pause(10s);
       },
       false, "operation timed out", 300ms},
      // The server read the request whole, then died without an answer: it may have acted on it.
      {"reset after the body",
       [](RawConnection& c) {
         if (c.read_request()) c.reset();
       },
       true, "connection reset by peer"},
      {"closed after the body",
       [](RawConnection& c) {
         if (c.read_request()) c.close();
       },
       true, "incomplete message"},
  };
  net::LoopbackClient client;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<RawServer> srv;
    if (tc.handler) srv.emplace(tc.handler);
    const std::string url = fmt::format("http://127.0.0.1:{}/w/chat", srv ? srv->port() : lb_closed_port());
    auto r = client.send_once(lb_post(url, R"({"message":"hi"})"), tc.timeout);
    ASSERT_FALSE(r) << r->status << " " << r->body;
    EXPECT_EQ(r.error().body_sent, tc.body_sent) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("error sending request for url (" + url + "): ")) << r.error().text;
    EXPECT_NE(r.error().text.find(tc.words), std::string::npos) << r.error().text;
  }
  auto bad = client.send_once(lb_post("http://localhost:1/w/chat"), 5s);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().body_sent);
  EXPECT_TRUE(bad.error().text.starts_with("builder error for url (http://localhost:1/w/chat): ")) << bad.error().text;
  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = client.send_once(lb_post(lb_post("http://127.0.0.1:1/w/chat").url), 5s, stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, net::kCancelled);
  EXPECT_FALSE(cancelled.error().body_sent);
}

// A server that answers at once (a refusal) instead of "100 Continue" gets no body, and its
// answer is the call's.
TEST(LoopbackClient, SendOnceTakesAnAnswerThatCameInsteadOfTheContinue) {
  std::promise<std::string> after;
  RawServer srv([&](RawConnection& c) {
    if (!c.read_head()) return;
    c.write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large");
    // Whatever the client sends now would be the body: nothing comes before it closes.
    auto more = c.read_head(500ms);
    after.set_value(more ? more->head : "");
  });
  net::LoopbackClient client;
  // A body that would read as a head of its own, had it been sent.
  auto r = client.send_once(lb_post(srv.url("/w/chat"), "the body\r\n\r\n"), 5s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "too large");
  EXPECT_EQ(after.get_future().get(), "");
}

// Calls stopped at random points, some while they end: a stop that comes as a call lets go of
// its wake-up descriptor must not write into whatever file took that descriptor's number since.
// The canaries are pipes opened and closed all along; no byte may ever turn up in one.
TEST(LoopbackClient, StopsAtRandomPointsWriteIntoNoOtherDescriptor) {
  RawServer srv(lb_echo_target());
  net::LoopbackClient client;
  std::atomic<bool> done{false};
  std::atomic<int> stray{0};
  std::thread canary([&] {
    while (!done.load()) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) continue;
      std::this_thread::yield();
      char buf[16];
      if (::read(p[0], buf, sizeof buf) > 0) stray.fetch_add(1);
      ::close(p[0]);
      ::close(p[1]);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t + 1));
      for (int i = 0; i < 400; ++i) {
        std::stop_source stop;
        std::thread stopper([&stop, wait = std::chrono::microseconds(rng() % 400)] {
          std::this_thread::sleep_for(wait);
          stop.request_stop();
        });
        std::string error;
        if (i % 2) {
          auto r = client.send(lb_post(srv.url("/w/x")), 30s, stop.get_token());
          if (!r) error = r.error();
        } else {
          auto r = client.send_once(lb_post(srv.url("/w/x")), 30s, stop.get_token());
          if (!r) error = r.error().text;
        }
        if (!error.empty()) {
          EXPECT_EQ(error, net::kCancelled);
        }
        stopper.join();
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  canary.join();
  EXPECT_EQ(stray.load(), 0);
}
