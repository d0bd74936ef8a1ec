#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_server.hpp"
#include "net/http_client.hpp"

using namespace std::chrono_literals;
using fakes::RawConnection;
using fakes::RawServer;

namespace {

// Proxy variables of the environment that runs the tests must not reroute the loopback servers.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i])
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::optional<std::string>> saved_;
};

class HttpClient : public ::testing::Test {
 protected:
  ScopedEnv env_;
};

net::HttpClient client(net::ClientOptions o = {}) {
  auto c = net::HttpClient::build(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string ok(std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra_headers, body);
}

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// A port on which nothing listens.
uint16_t closed_port() {
  uint16_t port;
  {
    RawServer s([](RawConnection&) {});
    port = s.port();
  }
  return port;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

TEST_F(HttpClient, ReadsWholeBodyStatusReasonAndHeaders) {
  RawServer srv(RawServer::reply(
      "HTTP/1.1 201 Created\r\nX-One: 1\r\nx-two:  two  \r\nContent-Length: 5\r\n\r\nhello"));
  auto r = client().send({.url = srv.url("/a?b=c")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("X-TWO"), "two");
  EXPECT_EQ(r->header("x-one"), "1");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  EXPECT_EQ(r->url, srv.url("/a?b=c"));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?b=c");
  EXPECT_EQ(reqs[0].header("user-agent"), std::nullopt);  // none unless the caller sends one
  EXPECT_TRUE(reqs[0].header("accept-encoding").has_value());
}

TEST_F(HttpClient, NonSuccessStatusIsAResponseNotAnError) {
  RawServer srv(RawServer::reply("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nslow"));
  auto r = client().send({.url = srv.url()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->reason, "Too Many Requests");
  EXPECT_EQ(r->body, "slow");
}

TEST_F(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  RawServer srv(RawServer::reply(ok("")));
  auto c = client();
  ASSERT_TRUE(c.send({.method = "POST",
                      .url = srv.url("/p"),
                      .headers = {{"User-Agent", "qav-test"}, {"X-Empty", ""}},
                      .body = "{\"a\":1}"}));
  ASSERT_TRUE(
      c.send({.method = "PUT", .url = srv.url("/u"), .headers = {{"Content-Type", "application/json"}}}));
  ASSERT_TRUE(c.send({.method = "DELETE", .url = srv.url("/d")}));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].header("user-agent"), "qav-test");
  EXPECT_EQ(reqs[0].header("x-empty"), "");
  EXPECT_EQ(reqs[0].header("content-type"), std::nullopt);  // no form type slipped in
  EXPECT_EQ(reqs[0].header("expect"), std::nullopt);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].header("content-length"), "0");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
}

TEST_F(HttpClient, HeadAnd204HaveNoBody) {
  RawServer srv([](RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    if (req->method == "HEAD")
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    else
      c.write("HTTP/1.1 204 No Content\r\n\r\n");
    c.wait_closed(5s);  // keeps the connection open: the client must not wait for a body
  });
  auto c = client({.timeout = 3s});
  auto head = c.send({.method = "HEAD", .url = srv.url()});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "100");
  EXPECT_EQ(head->body, "");
  auto none = c.send({.url = srv.url()});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");
}

TEST_F(HttpClient, KeepsOnlyTheFinalHeadAfterInterimResponses) {
  RawServer srv(
      RawServer::reply("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok("done", "X-Final: 1\r\n")));
  auto r = client().send({.method = "POST", .url = srv.url(), .body = "x"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("x-interim"), std::nullopt);
  EXPECT_EQ(r->header("x-final"), "1");
  EXPECT_EQ(r->body, "done");
}

TEST_F(HttpClient, StreamsChunkedBodySplitAtEveryByte) {
  const std::vector<std::string> events = {"data: one\n\n", "data: two\n\n", std::string(3000, 'x')};
  std::string wire(kChunkedHead);
  for (const auto& e : events) wire += chunk(e);
  wire += "0\r\n\r\n";
  RawServer srv([wire](RawConnection& c) {
    if (!c.read_request()) return;
    for (char b : wire) {  // one byte per write: chunk sizes, CRLFs and data all arrive split
      if (!c.write(std::string_view(&b, 1))) return;
      if (b == '\n') c.pause(1ms);
    }
  });
  std::string expected;
  for (const auto& e : events) expected += e;

  int heads = 0;
  std::string got;
  auto r = client().stream(
      {.url = srv.url()},
      [&](const net::Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("content-type"), "text/event-stream");
        EXPECT_TRUE(got.empty());
        return true;
      },
      [&](std::string_view piece) {
        got.append(piece);
        return true;
      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->status, 200);

  auto whole = client().send({.url = srv.url()});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, expected);
}

TEST_F(HttpClient, DeliversEachPieceBeforeTheNextIsSent) {
  // The server sends the second event only after the client has seen the first.
  std::promise<void> first_seen;
  auto first_future = first_seen.get_future().share();
  RawServer srv([first_future](RawConnection& c) {
    if (!c.read_request()) return;
    c.write(std::string(kChunkedHead) + chunk("data: one\n\n"));
    if (first_future.wait_for(5s) != std::future_status::ready) return;
    c.write(chunk("data: two\n\n") + "0\r\n\r\n");
  });
  std::vector<std::string> pieces;
  auto r = client({.timeout = 10s}).stream({.url = srv.url()}, {}, [&](std::string_view p) {
    pieces.emplace_back(p);
    if (pieces.size() == 1) first_seen.set_value();
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "data: one\n\n");
  EXPECT_EQ(pieces[1], "data: two\n\n");
}

TEST_F(HttpClient, DecodesGzipWithoutHoldingBackStreamedPieces) {
  // "data: one\n\n" gzip-compressed and sync-flushed, then "data: two\n\n" and the gzip trailer.
  const std::string part1(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4a\x49\x2c\x49\xb4\x52\xc8\xcf\x4b\xe5\xe2\x02"
      "\x00\x00\x00\xff\xff",
      27);
  const std::string part2("\x4b\x01\x33\x4b\xca\xf3\xb9\xb8\x00\xa2\x0d\x4a\x3f\x16\x00\x00\x00", 17);
  std::promise<void> first_seen;
  auto first_future = first_seen.get_future().share();
  RawServer srv([&, first_future](RawConnection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(part1));
    if (first_future.wait_for(5s) != std::future_status::ready) return;
    c.write(chunk(part2) + "0\r\n\r\n");
  });
  std::string got;
  bool signalled = false;
  auto r = client({.timeout = 10s}).stream({.url = srv.url()}, {}, [&](std::string_view p) {
    got.append(p);
    if (!signalled && got == "data: one\n\n") {
      signalled = true;
      first_seen.set_value();
    }
    return true;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(signalled);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
}

TEST_F(HttpClient, StopFromCallbacksEndsCleanlyAndClosesTheConnection) {
  for (bool stop_in_head : {true, false}) {
    SCOPED_TRACE(stop_in_head ? "on_head" : "on_chunk");
    std::promise<bool> closed;
    RawServer srv([&](RawConnection& c) {
      if (!c.read_request()) return;
      c.write(std::string(kChunkedHead) + chunk("data: one\n\n"));
      closed.set_value(c.wait_closed(5s));  // never sends the rest: only the client can end this
    });
    int chunks = 0;
    auto r = client().stream(
        {.url = srv.url()}, [&](const net::Response&) { return !stop_in_head; },
        [&](std::string_view) {
          ++chunks;
          return false;
        });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("transfer-encoding"), "chunked");
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(chunks, stop_in_head ? 0 : 1);
    EXPECT_TRUE(closed.get_future().get());
  }
}

TEST_F(HttpClient, StopTokenCancelsAnIdleStreamPromptlyAndClosesTheConnection) {
  for (bool after_a_chunk : {false, true}) {
    SCOPED_TRACE(after_a_chunk ? "mid-stream" : "idle after head");
    // Three tries, judged by the fastest, with a wide margin for a loaded machine. Without the
    // wake-up the client would sit in its poll until the 5-second safety net (an idle transfer
    // sets no earlier libcurl timer), so three seconds still tell the two apart.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::promise<bool> closed;
      RawServer srv([&](RawConnection& c) {
        if (!c.read_request()) return;
        c.write(std::string(kChunkedHead) + (after_a_chunk ? chunk("data: one\n\n") : ""));
        closed.set_value(c.wait_closed(10s));
      });
      std::stop_source stop;
      std::promise<void> ready;
      std::chrono::steady_clock::time_point stopped_at;
      std::thread canceller([&] {
        ready.get_future().wait();
        std::this_thread::sleep_for(50ms);  // the client is now parked waiting for bytes
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
      });
      auto r = client().stream(
          {.url = srv.url()},
          [&](const net::Response&) {
            if (!after_a_chunk) ready.set_value();
            return true;
          },
          [&](std::string_view) {
            if (after_a_chunk) ready.set_value();
            return true;
          },
          stop.get_token());
      auto returned_at = std::chrono::steady_clock::now();
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), net::kCancelled);
      EXPECT_TRUE(closed.get_future().get());  // the server saw the connection end
      fastest = std::min(fastest, returned_at - stopped_at);
    }
    EXPECT_LT(fastest, 3s);
  }
}

TEST_F(HttpClient, AlreadyStoppedTokenSendsNothing) {
  RawServer srv(RawServer::reply(ok("x")));
  std::stop_source stop;
  stop.request_stop();
  auto r = client().send({.url = srv.url()}, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), net::kCancelled);
  EXPECT_EQ(srv.connections(), 0);
}

// Failures and their display texts. The words after the prefix are what a transient-error
// classifier looks for.
TEST_F(HttpClient, ErrorTextsTable) {
  struct Case {
    const char* name;
    RawServer::Handler handler;  // empty: no server at all (connection refused)
    std::string prefix;          // "{url}" stands for the request URL
    std::vector<std::string> words;
    std::string scheme = "http";
    std::chrono::milliseconds timeout = 5s;  // the deadline cases use 300 ms
  };
  const std::string sending = "error sending request for url ({url}): ";
  const std::string decoding = "error decoding response body: ";
  auto pause_forever = [](std::string bytes) {
    return [bytes](RawConnection& c) {
      if (!c.read_request()) return;
      c.write(bytes);
      c.pause(10s);
    };
  };
  const std::vector<Case> cases = {
      {"connection refused", {}, sending, {"connection refused"}},
      {"no head within the deadline", pause_forever(""), sending, {"operation timed out"}, "http", 300ms},
      {"part of the head within the deadline",
       pause_forever("HTTP/1.1 200 OK\r\n"),
       sending,
       {"operation timed out"},
       "http",
       300ms},
      {"slow body past the deadline",
       pause_forever(ok("0123456789").substr(0, 45)),
       decoding,
       {"operation timed out"},
       "http",
       300ms},
      {"idle chunked stream past the deadline",
       pause_forever(std::string(kChunkedHead) + chunk("a")),
       decoding,
       {"operation timed out"},
       "http",
       300ms},
      {"closed before any response",
       [](RawConnection& c) { c.read_request(); },
       sending,
       {"incomplete message"}},
      {"reset before any response",
       [](RawConnection& c) {
         if (c.read_request()) c.reset();
       },
       sending,
       {"connection reset"}},
      {"body shorter than its Content-Length",
       RawServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       decoding,
       {"incomplete message"}},
      {"chunked body cut off",
       RawServer::reply(std::string(kChunkedHead) + chunk("abc") + "5\r\nab"),
       decoding,
       {"incomplete message"}},
      {"reset in the middle of the body",
       [](RawConnection& c) {
         if (!c.read_request()) return;
         c.write(std::string(kChunkedHead) + chunk("abc"));
         c.pause(100ms);
         c.reset();
       },
       decoding,
       {"connection reset"}},
      {"tls to a server that answers in plain text",
       [](RawConnection& c) {
         c.write(ok("not tls"));
         c.wait_closed(5s);
       },
       sending,
       {"tls handshake failed"},
       "https"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<RawServer> srv;
    std::string url;
    if (tc.handler) {
      srv.emplace(tc.handler);
      url = fmt::format("{}://127.0.0.1:{}/v1/x", tc.scheme, srv->port());
    } else {
      url = fmt::format("{}://127.0.0.1:{}/v1/x", tc.scheme, closed_port());
    }
    auto c = client({.timeout = tc.timeout});
    std::string prefix = tc.prefix;
    if (auto at = prefix.find("{url}"); at != std::string::npos) prefix.replace(at, 5, url);
    for (bool streamed : {false, true}) {
      auto r =
          streamed ? c.stream({.url = url}, {}, [](std::string_view) { return true; }) : c.send({.url = url});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      for (const auto& w : tc.words) EXPECT_TRUE(contains(r.error(), w)) << r.error();
      EXPECT_NE(r.error(), net::kCancelled);
    }
  }
}

TEST_F(HttpClient, UnknownHostIsADnsError) {
  // ".invalid" never resolves; a resolver that cannot answer at all ends in the deadline instead.
  auto r = client({.timeout = 5s}).send({.url = "http://no-such-host.invalid/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error sending request for url (http://no-such-host.invalid/x): "))
      << r.error();
  EXPECT_TRUE(contains(r.error(), "dns error: ") || contains(r.error(), "timed out")) << r.error();
}

TEST_F(HttpClient, ExactTextForRefusedConnectionWithKeysBlanked) {
  const uint16_t port = closed_port();
  auto r = client().send(
      {.url = fmt::format("http://user:pw@127.0.0.1:{}/v1beta/models?key=SECRET&alt=sse", port)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("error sending request for url (http://127.0.0.1:{}/v1beta/models?key=***&alt=sse): "
                        "tcp connect error: connection refused",
                        port));
}

TEST_F(HttpClient, RefusesSchemesOtherThanHttpAndHttps) {
  RawServer srv(RawServer::reply(ok("x")));
  const std::string port = std::to_string(srv.port());
  for (std::string url : {std::string("file:///etc/passwd"), "ftp://127.0.0.1:" + port + "/",
                          "gopher://127.0.0.1:" + port + "/", "127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    auto r = client().send({.url = url});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("builder error for url (")) << r.error();
    EXPECT_FALSE(contains(r.error(), "error sending request")) << r.error();  // not a passing failure
  }
  auto r = client().send({.url = "ftp://127.0.0.1:" + port + "/"});
  EXPECT_TRUE(contains(r.error(), "unsupported url scheme \"ftp\"")) << r.error();
  EXPECT_EQ(srv.connections(), 0);

  // Capitals in the scheme are still http.
  auto upper = client().send({.url = "HTTP://127.0.0.1:" + port + "/"});
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(upper->body, "x");
}

TEST_F(HttpClient, RefusesRedirectToOtherSchemes) {
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(target);
    RawServer srv(
        RawServer::reply("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"));
    auto r = client().send({.url = srv.url("/start")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error following redirect for url (" + srv.url("/start") + "): "))
        << r.error();
    EXPECT_TRUE(contains(r.error(), "unsupported url scheme")) << r.error();
  }
}

TEST_F(HttpClient, RejectsHeaderInjection) {
  RawServer srv(RawServer::reply(ok("x")));
  auto r = client().send({.url = srv.url(), .headers = {{"X-A", "1\r\nX-Injected: 1"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("builder error")) << r.error();
  EXPECT_EQ(srv.connections(), 0);
}

TEST_F(HttpClient, CrossOriginRedirectDropsCredentialsSameOriginKeepsThem) {
  RawServer other(RawServer::reply(ok("other")));
  const std::string other_url = other.url("/landing");
  RawServer origin([&](RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    if (req->target == "/away")
      c.write("HTTP/1.1 302 Found\r\nLocation: " + other_url + "\r\nContent-Length: 0\r\n\r\n");
    else if (req->target == "/a/near")
      c.write("HTTP/1.1 301 Moved\r\nLocation: ../here?x=1\r\nContent-Length: 0\r\n\r\n");
    else
      c.write(ok("here"));
  });
  const std::vector<net::Header> headers = {{"Authorization", "Bearer k"},
                                            {"X-Api-Key", "k"},
                                            {"x-goog-api-key", "k"},
                                            {"Cookie", "c=1"},
                                            {"X-Trace", "t"}};
  auto c = client();

  auto same = c.send({.url = origin.url("/a/near"), .headers = headers});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->body, "here");
  EXPECT_EQ(same->url, origin.url("/here?x=1"));
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/here?x=1");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[1].header("cookie"), "c=1");

  auto away = c.send({.url = origin.url("/away"), .headers = headers});
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->body, "other");
  EXPECT_EQ(away->url, other_url);
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  for (const char* name : {"authorization", "x-api-key", "x-goog-api-key", "cookie"})
    EXPECT_EQ(landed[0].header(name), std::nullopt) << name;
  EXPECT_EQ(landed[0].header("x-trace"), "t");
}

TEST_F(HttpClient, RedirectStatusesDecideMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    std::string expected_method;
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {307, "POST", "POST", true}, {308, "POST", "POST", true},
      {302, "PUT", "PUT", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.status, tc.method));
    RawServer srv([&](RawConnection& c) {
      auto req = c.read_request();
      if (!req) return;
      if (req->target == "/form")
        c.write(fmt::format("HTTP/1.1 {} R\r\nLocation: /result\r\nContent-Length: 0\r\n\r\n", tc.status));
      else
        c.write(ok("done"));
    });
    auto r = client().send({.method = tc.method,
                            .url = srv.url("/form"),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = "{}"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "done");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/result");
    EXPECT_EQ(reqs[1].method, tc.expected_method);
    EXPECT_EQ(reqs[1].body, tc.keeps_body ? "{}" : "");
    EXPECT_EQ(reqs[1].header("content-type").has_value(), tc.keeps_body);
  }
}

TEST_F(HttpClient, RedirectLimit) {
  RawServer loop(RawServer::reply("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"));
  auto limited = client({.max_redirects = 3}).send({.url = loop.url()});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().starts_with("error following redirect for url (")) << limited.error();
  EXPECT_TRUE(contains(limited.error(), "too many redirects")) << limited.error();
  EXPECT_EQ(loop.requests().size(), 4u);

  // 0: the redirect itself is the answer, and on_head sees it.
  int heads = 0;
  auto unfollowed = client({.max_redirects = 0})
                        .stream({.url = loop.url()},
                                [&](const net::Response& h) {
                                  ++heads;
                                  EXPECT_EQ(h.status, 302);
                                  return true;
                                },
                                {});
  ASSERT_TRUE(unfollowed) << unfollowed.error();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->header("location"), "/again");
  EXPECT_EQ(heads, 1);
}

TEST_F(HttpClient, StreamCallsOnHeadOnlyForTheFinalResponse) {
  RawServer srv([](RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    if (req->target == "/old")
      c.write("HTTP/1.1 308 Permanent Redirect\r\nLocation: /new\r\nContent-Length: 3\r\n\r\nold");
    else
      c.write(ok("new"));
  });
  std::vector<int> heads;
  std::string body;
  auto r = client().stream(
      {.url = srv.url("/old")},
      [&](const net::Response& h) {
        heads.push_back(h.status);
        return true;
      },
      [&](std::string_view p) {
        body.append(p);
        return true;
      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(body, "new");
}

TEST_F(HttpClient, ProxyFromEnvironmentUnlessNoProxy) {
  RawServer proxy(RawServer::reply(ok("via proxy")));
  RawServer direct(RawServer::reply(ok("direct")));
  ::setenv("http_proxy", proxy.url("").c_str(), 1);

  auto through = client().send({.url = "http://upstream.invalid/v1/models"});
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(through->body, "via proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://upstream.invalid/v1/models");

  // Loopback too goes through the proxy by default...
  auto loopback = client().send({.url = direct.url()});
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(loopback->body, "via proxy");
  EXPECT_EQ(direct.connections(), 0);

  // ...and straight to the server with no_proxy.
  auto bypass = client({.no_proxy = true}).send({.url = direct.url()});
  ASSERT_TRUE(bypass) << bypass.error();
  EXPECT_EQ(bypass->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(HttpClient, ProxyTunnelHeadIsNotTheResponse) {
  // An https request through a proxy: the proxy's "200 Connection established" must not pass for
  // the server's answer (here the tunnel then carries no TLS at all).
  RawServer proxy([](RawConnection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    c.write(ok("plain text, no tls"));
    c.wait_closed(5s);
  });
  ::setenv("https_proxy", proxy.url("").c_str(), 1);
  int heads = 0;
  auto r = client({.timeout = 10s})
               .stream({.url = "https://upstream.invalid/v1/models"},
                       [&](const net::Response&) {
                         ++heads;
                         return true;
                       },
                       {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("error sending request for url (https://upstream.invalid/v1/models): tls "))
      << r.error();
  EXPECT_EQ(heads, 0);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "upstream.invalid:443");
}

TEST_F(HttpClient, OneClientServesManyThreads) {
  RawServer srv([](RawConnection& c) {
    auto req = c.read_request();
    if (req) c.write(ok(req->target));
  });
  auto c = client({.timeout = 10s});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = fmt::format("/{}/{}", t, i);
        auto r = c.send({.url = srv.url(path)});
        if (r && r->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_F(HttpClient, BuildRejectsNonsenseOptions) {
  EXPECT_FALSE(net::HttpClient::build({.timeout = -1ms}));
  EXPECT_FALSE(net::HttpClient::build({.max_redirects = -1}));
  EXPECT_TRUE(net::HttpClient::build({}));
}
