// net::Server over real sockets, driven by the curl command line and by raw sockets.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/beast/http.hpp>

#include "net/http_connection.hpp"
#include "net/http_server.hpp"
#include "net/status.hpp"
#include "net/url.hpp"
#include "support/curl.hpp"
#include "support/socket_client.hpp"

using namespace std::chrono_literals;
using testsupport::curl;
using testsupport::RawClient;

namespace {

net::ServerOptions fast_options() {
  net::ServerOptions o;
  o.name = "test-http";
  o.sse_keepalive = 100ms;
  o.stream_poll = 20ms;
  o.stop_grace = 2s;
  o.idle_timeout = 10s;
  o.read_timeout = 5s;
  o.write_timeout = 5s;
  return o;
}

// Starts `s` on 127.0.0.1:0 and returns the base URL.
std::string start(net::Server& s) {
  auto port = s.start("127.0.0.1", 0);
  if (!port) {
    ADD_FAILURE() << port.error();
    return {};
  }
  return s.base_url();
}

std::string temp_file_of_size(size_t n, char fill) {
  auto path = std::filesystem::temp_directory_path() /
              ("qav-http-body-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  std::ofstream f(path, std::ios::binary);
  std::string chunk(64 * 1024, fill);
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    f.write(chunk.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
  return path.string();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Matches may overlap: "\n:\n\n" is found twice in "\n:\n\n:\n\n".
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(HttpServer, PortZeroReportsTheBoundPort) {
  net::Server s(fast_options());
  s.router().get("/", [](net::ServerRequest&) { return net::ServerResponse::text("root"); });
  auto port = s.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  EXPECT_EQ(s.port(), *port);
  EXPECT_TRUE(s.running());
  EXPECT_EQ(s.base_url(), "http://127.0.0.1:" + std::to_string(*port));
  auto r = curl(s.base_url() + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root");

  // The same port cannot be bound twice; starting twice fails too.
  net::Server other(fast_options());
  auto clash = other.start("127.0.0.1", *port);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "Address already in use");  // bare, for callers to wrap
  EXPECT_FALSE(s.start("127.0.0.1", 0));

  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.port(), 0);
  // It can start again.
  auto again = s.start("127.0.0.1", 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(curl(s.base_url() + "/").body, "root");
}

TEST(HttpServer, BindsNamesAndIpv6) {
  net::Server named(fast_options());
  named.router().get("/", [](net::ServerRequest& r) { return net::ServerResponse::text(r.peer.ip); });
  auto port = named.start("localhost", 0);
  ASSERT_TRUE(port) << port.error();
  auto r = curl("http://localhost:" + std::to_string(*port) + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == "127.0.0.1" || r.body == "::1") << r.body;

  net::Server v6(fast_options());
  v6.router().get("/", [](net::ServerRequest& r) { return net::ServerResponse::text(r.peer.to_string()); });
  auto port6 = v6.start("[::1]", 0);
  if (!port6) GTEST_SKIP() << "no IPv6 loopback here: " << port6.error();
  EXPECT_EQ(v6.base_url(), "http://[::1]:" + std::to_string(*port6));
  auto r6 = curl(v6.base_url() + "/");
  EXPECT_EQ(r6.status, 200);
  EXPECT_TRUE(r6.body.starts_with("[::1]:")) << r6.body;

}

TEST(HttpServer, RoutesLiteralsAndPathParameters) {
  net::Server s(fast_options());
  s.router()
      .get("/hello", [](net::ServerRequest&) { return net::ServerResponse::text("hi"); })
      .get("/api/sessions/{id}",
           [](net::ServerRequest& r) { return net::ServerResponse::text("param:" + std::string(r.param("id"))); })
      .get("/api/sessions/latest", [](net::ServerRequest&) { return net::ServerResponse::text("literal"); })
      .get("/api/tools/{id}/invoke/{step}", [](net::ServerRequest& r) {
        return net::ServerResponse::json({{"id", r.params["id"]}, {"step", r.params["step"]}});
      });
  std::string base = start(s);

  EXPECT_EQ(curl(base + "/hello").body, "hi");
  EXPECT_EQ(curl(base + "/api/sessions/abc").body, "param:abc");
  EXPECT_EQ(curl(base + "/api/sessions/a%20b%2Fc").body, "param:a b/c");
  EXPECT_EQ(curl(base + "/api/sessions/%E4%BD%A0").body, "param:你");
  EXPECT_EQ(curl(base + "/api/sessions/latest").body, "literal");
  EXPECT_EQ(curl(base + "/api/sessions/abc?x=1").body, "param:abc");
  auto two = curl(base + "/api/tools/t1/invoke/s2");
  EXPECT_EQ(two.headers["content-type"], "application/json");
  EXPECT_EQ(two.body, R"({"id":"t1","step":"s2"})");

  auto bad = curl(base + "/api/sessions/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `id`");

  // An empty segment does not match a parameter; a trailing slash is another path.
  EXPECT_EQ(curl(base + "/api/sessions/").status, 404);
  EXPECT_EQ(curl(base + "/hello/").status, 404);
  EXPECT_EQ(curl(base + "/HELLO").status, 404);
}

TEST(HttpServer, NotFoundAndMethodNotAllowedWithAllowHeader) {
  net::Server s(fast_options());
  s.router()
      .get("/api/tools", [](net::ServerRequest&) { return net::ServerResponse::text("list"); })
      .post("/api/tools", [](net::ServerRequest&) { return net::ServerResponse::text("made"); })
      .del("/api/tools/{id}", [](net::ServerRequest&) { return net::ServerResponse::empty(204); });
  std::string base = start(s);

  auto nf = curl(base + "/nope");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "");
  EXPECT_EQ(nf.headers["content-length"], "0");

  auto put = curl(base + "/api/tools", {"-X", "PUT"});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers["allow"], "GET,HEAD,POST");
  EXPECT_EQ(put.body, "");

  auto get_one = curl(base + "/api/tools/x");
  EXPECT_EQ(get_one.status, 405);
  EXPECT_EQ(get_one.headers["allow"], "DELETE");
  EXPECT_EQ(curl(base + "/api/tools/x", {"-X", "DELETE"}).status, 204);
}

TEST(HttpServer, FallbackHandlersOverrideTheDefaults) {
  net::Server s(fast_options());
  s.router()
      .get("/a", [](net::ServerRequest&) { return net::ServerResponse::text("a"); })
      .fallback([](net::ServerRequest& r) { return net::ServerResponse::json({{"missing", r.path}}, 404); })
      .method_not_allowed([](net::ServerRequest&, const std::string& allow) {
        return net::ServerResponse::text("use " + allow, 405).with_header("allow", allow);
      });
  std::string base = start(s);
  auto nf = curl(base + "/zzz");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"missing":"/zzz"})");
  auto na = curl(base + "/a", {"-X", "POST"});
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "use GET,HEAD");
  EXPECT_EQ(na.headers["allow"], "GET,HEAD");
}

TEST(HttpServer, HeadOnGetRouteSendsHeadersWithoutBody) {
  net::Server s(fast_options());
  std::atomic<int> calls{0};
  s.router().get("/health", [&](net::ServerRequest& r) {
    ++calls;
    return net::ServerResponse::json({{"ok", true}, {"method", r.method}});
  });
  std::string base = start(s);

  auto head = curl(base + "/health", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "27");  // {"method":"HEAD","ok":true}
  EXPECT_EQ(head.body, "");

  // On the wire: a HEAD answer and then the next answer on the same connection, no body between.
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = c.read_to_eof();
  size_t first_end = all.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(all.compare(first_end + 4, 15, "HTTP/1.1 200 OK"), 0) << all;
  EXPECT_NE(all.find(R"({"method":"GET","ok":true})"), std::string::npos) << all;
  EXPECT_EQ(calls.load(), 3);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  net::Server s(fast_options());
  std::atomic<int> n{0};
  s.router().get("/n", [&](net::ServerRequest&) { return net::ServerResponse::text(std::to_string(++n)); });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string res = c.read_response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200 OK")) << res;
    EXPECT_TRUE(res.ends_with("\r\n\r\n" + std::to_string(i))) << res;
  }
  EXPECT_FALSE(c.eof());
  EXPECT_EQ(s.active_connections(), 1u);

  // HTTP/1.0 without keep-alive: answered, then closed.
  RawClient old;
  ASSERT_TRUE(old.connect(s.port()));
  ASSERT_TRUE(old.send("GET /n HTTP/1.0\r\n\r\n"));
  std::string res = old.read_to_eof();
  EXPECT_TRUE(res.starts_with("HTTP/1.0 200 OK")) << res;
  EXPECT_TRUE(old.eof());
}

// A request on a kept-alive connection starts clean: nothing of the one before shows, even what
// its handler changed or took away.
TEST(HttpServer, EachRequestOnAConnectionStartsClean) {
  net::Server s(fast_options());
  auto seen = [](net::ServerRequest& r) {
    std::string out = r.method + " " + r.path + " q=" + r.raw_query + "/" + std::to_string(r.query.size()) +
                      " h=" + std::to_string(r.headers.size()) + " b=" + r.body +
                      " p=" + std::to_string(r.params.size()) + " a=" + std::to_string(r.attrs.size()) +
                      " j=" + (r.json ? "y" : "n") + " peer=" + r.peer.ip +
                      " stop=" + (r.stop.stop_possible() ? "y" : "n");
    // What a handler may do to its request.
    r.attrs["mark"] = "x";
    r.peer.ip = "changed";
    std::stop_token taken = std::move(r.stop);
    return net::ServerResponse::text(out);
  };
  s.router().post("/full/{id}", seen, net::RouteOptions::json_body()).get("/bare", seen);
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("POST /full/7?a=1&b=2 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 7\r\n\r\n{\"k\":1}"));
  EXPECT_TRUE(c.read_response().ends_with(
      "POST /full/7 q=a=1&b=2/2 h=4 b={\"k\":1} p=1 a=0 j=y peer=127.0.0.1 stop=y"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send("GET /bare HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.read_response().ends_with("GET /bare q=/0 h=1 b= p=0 a=0 j=n peer=127.0.0.1 stop=y"));
  }
}

// Once a read has emptied the socket, the next read waits for readiness without trying a recv
// first: whatever way the next request comes, none may be left waiting unread.
TEST(HttpServer, KeepAliveRequestsAreReadHoweverTheyArrive) {
  auto o = fast_options();
  o.loop_threads = 1;
  net::Server s(o);
  std::atomic<int> n{0};
  std::atomic<bool> release{false};
  s.router().get("/n", [&](net::ServerRequest&) { return net::ServerResponse::text(std::to_string(++n)); });
  s.router().post("/len", [&](net::ServerRequest& r) { return net::ServerResponse::text(std::to_string(r.body.size())); });
  s.router().get("/hold", [&](net::ServerRequest&) {
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    return net::ServerResponse::text("held");
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  const std::string get = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  auto in_pieces = [&] {
    for (size_t at = 0; at < get.size(); at += 9) {
      if (!c.send(std::string_view(get).substr(at, 9))) return false;
      std::this_thread::sleep_for(15ms);
    }
    return true;
  };
  int want = 0;
  auto answered = [&](const std::string& res) { return res.ends_with("\r\n\r\n" + std::to_string(++want)); };

  ASSERT_TRUE(c.send(get));
  EXPECT_TRUE(answered(c.read_response(30s)));
  ASSERT_TRUE(in_pieces());
  EXPECT_TRUE(answered(c.read_response(30s)));
  // Two at once, then one sent while the answers are still on their way.
  ASSERT_TRUE(c.send(get + get));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c.send(get));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered(c.read_response(30s)));
  // A body larger than one read.
  const std::string body(100 * 1024, 'b');
  ASSERT_TRUE(c.send("POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 102400\r\n\r\n" + body));
  EXPECT_TRUE(c.read_response(30s).ends_with("\r\n\r\n102400"));
  ASSERT_TRUE(c.send(get));
  EXPECT_TRUE(answered(c.read_response(30s)));

  // While another connection holds the loop's thread and a spare serves the loop.
  RawClient hold;
  ASSERT_TRUE(hold.connect(s.port()));
  ASSERT_TRUE(hold.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(30ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(in_pieces());
    EXPECT_TRUE(answered(c.read_response(30s)));
    ASSERT_TRUE(c.send(get + get));
    EXPECT_TRUE(answered(c.read_response(30s)));
    EXPECT_TRUE(answered(c.read_response(30s)));
  }
  release = true;
  EXPECT_TRUE(hold.read_response(30s).ends_with("held"));
  ASSERT_TRUE(in_pieces());
  EXPECT_TRUE(answered(c.read_response(30s)));
}

TEST(HttpServer, QueryIsPercentDecoded) {
  net::Server s(fast_options());
  s.router().get("/q", [](net::ServerRequest& r) {
    nlohmann::json j = r.query;
    j["_raw"] = r.raw_query;
    j["_target"] = r.target;
    return net::ServerResponse::json(j);
  });
  std::string base = start(s);
  auto r = curl(base + "/q?a=1&b=x%20y&c=p+q&a=2&flag&%E4%BD%A0=%E5%A5%BD&bad=%zz");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["a"], "1");
  EXPECT_EQ(j["b"], "x y");
  EXPECT_EQ(j["c"], "p q");
  EXPECT_EQ(j["flag"], "");
  EXPECT_EQ(j["你"], "好");
  EXPECT_EQ(j["bad"], "%zz");
  EXPECT_EQ(j["_raw"], "a=1&b=x%20y&c=p+q&a=2&flag&%E4%BD%A0=%E5%A5%BD&bad=%zz");
  EXPECT_EQ(j["_target"], "/q?a=1&b=x%20y&c=p+q&a=2&flag&%E4%BD%A0=%E5%A5%BD&bad=%zz");
}

TEST(HttpServer, RequestCarriesPeerAddressAndHeaders) {
  net::Server s(fast_options());
  s.router().get("/peer", [](net::ServerRequest& r) {
    return net::ServerResponse::json({{"ip", r.peer.ip},
                                {"port", r.peer.port},
                                {"peer", r.peer.to_string()},
                                {"agent", r.header("X-Custom-Thing")},
                                {"all", r.headers.get_all("x-multi").size()}});
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /peer HTTP/1.1\r\nHost: x\r\nx-custom-thing: v1\r\nX-Multi: a\r\nx-multi: b\r\n\r\n"));
  std::string res = c.read_response();
  auto body = nlohmann::json::parse(res.substr(res.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["ip"], "127.0.0.1");
  EXPECT_EQ(body["port"], c.local_port());
  EXPECT_EQ(body["peer"], "127.0.0.1:" + std::to_string(c.local_port()));
  EXPECT_EQ(body["agent"], "v1");
  EXPECT_EQ(body["all"], 2);
}

TEST(HttpServer, JsonBodyChecks) {
  net::Server s(fast_options());
  std::atomic<int> calls{0};
  s.router().post(
      "/json",
      [&](net::ServerRequest& r) {
        ++calls;
        return net::ServerResponse::json({{"got", *r.json}});
      },
      net::RouteOptions::json_body());
  // The helper for routes that want a free body and check it themselves.
  s.router().post("/manual", [](net::ServerRequest& r) {
    auto body = net::json_body(r, /*require_content_type=*/false);
    if (!body) return std::move(body.error());
    return net::ServerResponse::json({{"type", body->type_name()}});
  });
  std::string base = start(s);
  auto post = [&](const std::string& path, const std::string& body, const std::string& ct) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    if (!ct.empty()) args.insert(args.end(), {"-H", "content-type: " + ct});
    return curl(base + path, args);
  };

  auto ok = post("/json", R"({"x":5})", "application/json");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"got":{"x":5}})");
  EXPECT_EQ(post("/json", "[1,2]", "application/vnd.api+json; charset=utf-8").status, 200);
  EXPECT_EQ(post("/json", "1", "Application/JSON;charset=UTF-8").status, 200);

  auto bad = post("/json", R"({"x":)", "application/json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;
  EXPECT_EQ(bad.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(post("/json", R"({"x":1} trailing)", "application/json").status, 400);
  EXPECT_EQ(post("/json", "", "application/json").status, 400);

  auto wrong = post("/json", R"({"x":5})", "text/plain");
  EXPECT_EQ(wrong.status, 415);
  EXPECT_EQ(wrong.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(post("/json", R"({"x":5})", "application/jsonx").status, 415);
  EXPECT_EQ(post("/json", R"({"x":5})", "").status, 415);  // curl's default is form-urlencoded
  EXPECT_EQ(calls.load(), 3);

  EXPECT_EQ(post("/manual", R"("s")", "text/plain").body, R"({"type":"string"})");
  EXPECT_EQ(post("/manual", "nope", "text/plain").status, 400);
}

TEST(HttpServer, OversizedBodyIsRefusedWith413WithoutReadingIt) {
  // A server that waited for the body would answer only when the read gave up.
  auto o = fast_options();
  o.read_timeout = 300s;
  net::Server s(o);
  std::atomic<int> calls{0};
  s.router().post(
      "/small",
      [&](net::ServerRequest& r) {
        ++calls;
        return net::ServerResponse::text(std::to_string(r.body.size()));
      },
      net::RouteOptions::max_body(1024));
  s.router().post(
      "/json",
      [&](net::ServerRequest& r) {
        ++calls;
        return net::ServerResponse::text("size " + std::to_string(r.json->get<std::string>().size()));
      },
      net::RouteOptions::json_body());
  std::string base = start(s);

  // A declared length of 100 MB, of which only a few bytes are ever sent: the answer comes at once.
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n0123456789"));
  std::string res = c.read_response(60s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 413 Payload Too Large")) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("Failed to buffer the request body: length limit exceeded")) << res;
  c.read_to_eof(60s);
  EXPECT_TRUE(c.eof());

  // A chunked body is read only up to the limit.
  RawClient chunked;
  ASSERT_TRUE(chunked.connect(s.port()));
  std::string piece(1000, 'z');
  ASSERT_TRUE(chunked.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3e8\r\n" + piece + "\r\n3e8\r\n" + piece + "\r\n"));
  res = chunked.read_response(60s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 413")) << res;

  // Under the limit it is served.
  RawClient fits;
  ASSERT_TRUE(fits.connect(s.port()));
  ASSERT_TRUE(fits.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" +
                        std::string(1024, 'a')));
  res = fits.read_response(60s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  EXPECT_TRUE(res.ends_with("1024")) << res;
  EXPECT_EQ(calls.load(), 1);

  // curl with 3 MiB against the default 2 MiB limit (curl sends "Expect: 100-continue" and gets
  // the 413 before sending the body); 1.5 MiB passes.
  std::string big = temp_file_of_size(3 * 1024 * 1024, 'x');
  auto refused = curl(base + "/json", {"-H", "content-type: application/json", "--data-binary", "@" + big});
  EXPECT_EQ(refused.status, 413) << refused.err;
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  std::filesystem::remove(big);

  std::string ok_file = temp_file_of_size(1536 * 1024, 'y');
  {
    // Make it a JSON string: "yyyy...".
    std::fstream f(ok_file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('"');
    f.seekp(1536 * 1024 - 1);
    f.put('"');
  }
  auto accepted = curl(base + "/json", {"-H", "content-type: application/json", "--data-binary", "@" + ok_file});
  EXPECT_EQ(accepted.status, 200) << accepted.err;
  EXPECT_EQ(accepted.body, "size " + std::to_string(1536 * 1024 - 2));
  std::filesystem::remove(ok_file);
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpServer, MiddlewareSeesEveryRequestAndCanAnswerItself) {
  net::Server s(fast_options());
  std::atomic<int> handler_calls{0};
  std::vector<std::string> seen;
  std::mutex seen_mu;
  s.router()
      .use([&](net::ServerRequest& r, const net::Next& next) {
        {
          std::lock_guard lock(seen_mu);
          seen.push_back(r.method + " " + r.path + " " + r.body);
        }
        if (r.header("x-token") != "secret") {
          return net::ServerResponse::json({{"error", "unauthorized"}}, 401);
        }
        r.attrs["client"] = "known";
        net::ServerResponse res = next(r);
        res.headers.set("x-gate", "passed");
        return res;
      })
      .use([](net::ServerRequest& r, const net::Next& next) {
        // Inner middleware: runs after the outer one.
        if (r.attrs["client"] != "known") return net::ServerResponse::empty(500);
        return next(r);
      })
      .post("/data", [&](net::ServerRequest& r) {
        ++handler_calls;
        return net::ServerResponse::text("client=" + r.attrs["client"]);
      });
  std::string base = start(s);

  auto refused = curl(base + "/data", {"-d", "payload"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
  // The gate runs before routing: an unknown path without the token is refused, not 404.
  EXPECT_EQ(curl(base + "/unknown").status, 401);
  EXPECT_EQ(handler_calls.load(), 0);

  auto ok = curl(base + "/data", {"-d", "payload", "-H", "x-token: secret"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "client=known");
  EXPECT_EQ(ok.headers["x-gate"], "passed");
  auto nf = curl(base + "/unknown", {"-H", "x-token: secret"});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.headers["x-gate"], "passed");
  EXPECT_EQ(handler_calls.load(), 1);
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "POST /data payload");
}

TEST(HttpServer, ThrowingHandlerGives500AndServerKeepsServing) {
  net::Server s(fast_options());
  s.router()
      .get("/boom", [](net::ServerRequest&) -> net::ServerResponse { throw std::runtime_error("kaboom"); })
      .get("/boom2", [](net::ServerRequest&) -> net::ServerResponse { throw 42; })
      .get("/fine", [](net::ServerRequest&) { return net::ServerResponse::text("fine"); });
  std::string base = start(s);
  auto r = curl(base + "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(curl(base + "/boom2").status, 500);
  EXPECT_EQ(curl(base + "/fine").body, "fine");

  // The same connection goes on after a 500.
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 500"));
  ASSERT_TRUE(c.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.read_response().ends_with("fine"));
}

TEST(HttpServer, MalformedRequestsAreAnswered400Or431) {
  net::Server s(fast_options());
  s.router().get("/fine", [](net::ServerRequest&) { return net::ServerResponse::text("fine"); });
  std::string base = start(s);
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"not HTTP", "this is not http\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"head over the limit", "GET /fine HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"},
      {"bad chunk size", "POST /fine HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: bad chunk"},
  };
  for (const Case& tc : cases) {
    RawClient c;
    ASSERT_TRUE(c.connect(s.port()));
    ASSERT_TRUE(c.send(tc.request));
    const std::string res = c.read_to_eof();
    EXPECT_TRUE(res.starts_with(tc.status_line + "\r\n")) << tc.name << ": " << res.substr(0, 100);
    EXPECT_TRUE(res.ends_with("\r\n\r\n" + tc.body)) << tc.name << ": " << res.substr(0, 300);
  }
  EXPECT_EQ(curl(base + "/fine").body, "fine");
}

// The HTTP/2 preface is answered with the server's own settings; a client that then goes away
// leaves the server serving.
TEST(HttpServer, Http2PrefaceIsAnsweredAndServerGoesOn) {
  net::Server s(fast_options());
  s.router().get("/fine", [](net::ServerRequest&) { return net::ServerResponse::text("fine"); });
  std::string base = start(s);
  {
    RawClient c;
    ASSERT_TRUE(c.connect(s.port()));
    ASSERT_TRUE(c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)));
    const std::string got = c.read_until(std::string_view("\0\0\0\0", 4), 30s);
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[3], '\4');  // a SETTINGS frame
  }
  EXPECT_EQ(curl(base + "/fine").body, "fine");
}

TEST(HttpServer, SseDeliversEventsWithKeepAliveComments) {
  net::Server s(fast_options());  // keep-alive every 100 ms
  s.router().get("/events", [](net::ServerRequest&) {
    return net::ServerResponse::sse([](net::EventChannel& ch, std::stop_token st) {
      ch.send(net::sse_event("one"));
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, st, 450ms, [] { return false; });
      ch.send(net::sse_event(R"({"n":2})", "update", "7"));
      ch.send(net::sse_event("multi\nline"));
    });
  });
  std::string base = start(s);
  auto r = curl(base + "/events", {"-N"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  size_t one = r.body.find("data: one\n\n");
  size_t two = r.body.find("event: update\nid: 7\ndata: {\"n\":2}\n\n");
  ASSERT_NE(one, std::string::npos) << r.body;
  ASSERT_NE(two, std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data: multi\ndata: line\n\n"), std::string::npos) << r.body;
  std::string between = r.body.substr(one, two - one);
  EXPECT_GE(count_of(between, "\n:\n\n"), 2u) << r.body;
}

TEST(HttpServer, SseFromCallerChannelWithCustomKeepAlive) {
  net::Server s(fast_options());
  auto ch = std::make_shared<net::EventChannel>();
  std::stop_source stop;
  std::promise<void> asked;
  s.router().get("/events", [&](net::ServerRequest&) {
    asked.set_value();
    net::StreamOptions o;
    o.keepalive = 50ms;
    o.keepalive_text = ": keep-alive\n\n";
    return net::ServerResponse::sse(ch, stop, o);
  });
  std::string base = start(s);
  std::thread feeder([&] {
    asked.get_future().wait();
    std::this_thread::sleep_for(200ms);
    ch->send("data: a\n\n");
    ch->send("data: b\n\n");
    ch->close();
  });
  auto r = curl(base + "/events", {"-N"});
  feeder.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(count_of(r.body, ": keep-alive\n\n"), 2u) << r.body;
  EXPECT_TRUE(r.body.ends_with("data: a\n\ndata: b\n\n")) << r.body;
  EXPECT_FALSE(stop.stop_requested());  // a clean end does not request stop
}

TEST(HttpServer, SseNoticesClientDisconnectWhileIdle) {
  net::Server s(fast_options());
  std::promise<std::chrono::steady_clock::time_point> stopped;
  s.router().get("/forever", [&](net::ServerRequest&) {
    net::StreamOptions o;
    o.keepalive = 300s;  // no keep-alive write that could notice it: the idle poll must
    return net::ServerResponse::sse(
        [&](net::EventChannel& ch, std::stop_token st) {
          ch.send(net::sse_event("first"));
          while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
          stopped.set_value(std::chrono::steady_clock::now());
        },
        o);
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.read_until("data: first").find("data: first"), std::string::npos);
  c.close();
  // Seen by the idle poll, not at a keep-alive five minutes on.
  ASSERT_EQ(stopped.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return s.active_connections() == 0; }));
}

TEST(HttpServer, SseCallerChannelIsClosedWhenClientResets) {
  net::Server s(fast_options());
  auto ch = std::make_shared<net::EventChannel>();
  std::stop_source stop;
  s.router().get("/events", [&](net::ServerRequest&) { return net::ServerResponse::sse(ch, stop); });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ch->send("data: hello\n\n");
  c.read_until("data: hello");
  c.close_with_reset();
  EXPECT_TRUE(eventually([&] { return stop.stop_requested() && ch->closed(); }));
  EXPECT_FALSE(ch->send("data: late\n\n"));
}

TEST(HttpServer, SseNoticesClientGoneOnWrite) {
  net::Server s(fast_options());
  std::promise<void> done;
  s.router().get("/busy", [&](net::ServerRequest&) {
    net::StreamOptions o;
    o.keepalive = 10s;
    return net::ServerResponse::sse(
        [&](net::EventChannel& ch, std::stop_token st) {
          // Sends every 5 ms until the channel refuses or stop is requested.
          while (!st.stop_requested() && ch.send(net::sse_event(std::string(100, 'e')))) {
            std::this_thread::sleep_for(5ms);
          }
          done.set_value();
        },
        o);
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.read_until("eeee");
  c.close();
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
}

TEST(HttpServer, GracefulStopEndsLiveSseStream) {
  net::ServerOptions o = fast_options();
  o.stop_grace = 300s;
  net::Server s(o);
  std::atomic<bool> producer_stopped{false};
  s.router().get("/live", [&](net::ServerRequest&) {
    return net::ServerResponse::sse([&](net::EventChannel& ch, std::stop_token st) {
      ch.send(net::sse_event("hello"));
      while (!st.stop_requested()) std::this_thread::sleep_for(5ms);
      producer_stopped = true;
    });
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.read_until("data: hello");

  // A kept-alive idle connection too.
  RawClient idle;
  ASSERT_TRUE(idle.connect(s.port()));
  ASSERT_TRUE(idle.send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.read_until("data: hello");

  auto t0 = std::chrono::steady_clock::now();
  s.stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 60s);  // the streams end when asked, not at the grace's end
  EXPECT_TRUE(producer_stopped.load());
  EXPECT_EQ(s.active_connections(), 0u);
  std::string all = c.read_to_eof(30s);
  EXPECT_TRUE(c.eof());
  EXPECT_TRUE(all.ends_with("0\r\n\r\n")) << all;  // the body ended cleanly
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST(HttpServer, StopClosesIdleKeepAliveConnectionsPromptly) {
  net::ServerOptions o = fast_options();
  o.idle_timeout = 60s;
  net::Server s(o);
  s.router().get("/x", [](net::ServerRequest&) { return net::ServerResponse::text("x"); });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.read_response().ends_with("x"));
  auto t0 = std::chrono::steady_clock::now();
  s.stop();
  // Far below the idle time it would otherwise wait out, whatever the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  c.read_to_eof(30s);
  EXPECT_TRUE(c.eof());
}

TEST(HttpServer, StopLetsRunningHandlerFinish) {
  net::Server s(fast_options());
  std::promise<void> entered;
  s.router().get("/slow", [&](net::ServerRequest& r) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    return net::ServerResponse::text(r.stop.stop_requested() ? "stopping" : "normal");
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  s.stop();
  std::string res = c.read_to_eof(30s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("stopping")) << res;
}

// A plain handler learns through its request's stop that its client hung up (closed or reset),
// while one whose client stays, and the next request on a kept-alive connection, are left alone.
TEST(HttpServer, HandlerSeesItsClientHangUp) {
  net::Server s(fast_options());
  std::atomic<int> stopped{0};
  std::atomic<int> entered{0};
  s.router().get("/wait", [&](net::ServerRequest& r) {
    ++entered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(r.query_value("ms").value_or("300000")));
    while (!r.stop.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (r.stop.stop_requested()) ++stopped;
    return net::ServerResponse::text("done");
  });
  start(s);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int before = stopped.load();
    const int entered_before = entered.load();
    RawClient c;
    ASSERT_TRUE(c.connect(s.port()));
    ASSERT_TRUE(c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return entered.load() > entered_before; }));
    std::this_thread::sleep_for(100ms);
    if (reset) c.close_with_reset(); else c.close();
    // Told of the hang-up, long before the handler's own five minutes are up.
    ASSERT_TRUE(eventually([&] { return stopped.load() > before; }, 60s));
  }
  // A client that waits gets its answer, twice on one connection; nothing is stopped.
  const int before = stopped.load();
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send("GET /wait?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.read_until("done").find("done"), std::string::npos);
  }
  EXPECT_EQ(stopped.load(), before);
}

TEST(HttpServer, ChunkedProducerStreamsAndCanAbort) {
  net::Server s(fast_options());
  std::promise<bool> gone;
  s.router()
      .get("/chunks",
           [](net::ServerRequest&) {
             return net::ServerResponse::chunked(
                 [](net::ChunkWriter& w) {
                   w.write("alpha,");
                   w.write("");
                   w.write("beta,");
                   w.write("gamma");
                 },
                 "text/plain");
           })
      .get("/broken",
           [](net::ServerRequest&) {
             return net::ServerResponse::chunked([](net::ChunkWriter& w) {
               w.write("part");
               w.abort();
               EXPECT_FALSE(w.write("more"));
             });
           })
      .get("/until-gone", [&](net::ServerRequest&) {
        return net::ServerResponse::chunked([&](net::ChunkWriter& w) {
          while (w.write("tick\n")) std::this_thread::sleep_for(5ms);
          gone.set_value(w.stop_token().stop_requested());
        });
      });
  std::string base = start(s);
  auto r = curl(base + "/chunks", {"-N"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.body, "alpha,beta,gamma");
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(r.headers["content-type"], "text/plain");

  auto broken = curl(base + "/broken", {"-N"});
  EXPECT_EQ(broken.exit_code, 18) << broken.err;  // CURLE_PARTIAL_FILE
  EXPECT_EQ(broken.body, "part");

  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /until-gone HTTP/1.1\r\nHost: x\r\n\r\n"));
  c.read_until("tick");
  c.close();
  auto fut = gone.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// A streamed answer whose source sends its first piece and then waits: the piece reaches the
// client while the source's stream is still open and the server's one loop thread keeps serving
// another client, with no spare thread lent to the loop (the producer holds no loop thread).
// The head waits a moment for the first events; a producer that sends nothing yet still has
// its head, and a client that reads it knows the stream is open.
TEST(HttpServer, StreamHeadLeavesWhileTheProducerSendsNothing) {
  auto o = fast_options();
  o.sse_keepalive = 60s;  // nothing but the head could be written meanwhile
  net::Server s(o);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  s.router().get("/later", [&, go](net::ServerRequest&) {
    return net::ServerResponse::sse([go](net::EventChannel& ch, std::stop_token) {
      go.wait_for(20s);
      ch.send(net::sse_event("late"));
    });
  });
  start(s);
  RawClient c;
  ASSERT_TRUE(c.connect(s.port()));
  ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = c.read_until("\r\n\r\n", 10s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("late"), std::string::npos) << head;
  release.set_value();
  const std::string rest = c.read_until("0\r\n\r\n", 10s);
  EXPECT_NE(rest.find("data: late\n\n"), std::string::npos) << rest;
  s.stop();
}

TEST(HttpServer, FirstPieceLeavesWhileItsSourceWaitsAndTheLoopServesOthers) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunk producer" : "event producer");
    auto o = fast_options();
    o.loop_threads = 1;
    o.sse_keepalive = 60s;  // nothing but the pieces is written
    net::Server s(o);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<bool> source_ended{false};
    s.router().get("/ping", [](net::ServerRequest&) { return net::ServerResponse::text("pong"); });
    s.router().get("/answer", [&, go, chunked](net::ServerRequest&) {
      if (chunked) {
        return net::ServerResponse::chunked(
            [&, go](net::ChunkWriter& w) {
              w.write("first piece\n");
              go.wait_for(20s);
              w.write("rest\n");
              source_ended = true;
            },
            "text/plain");
      }
      return net::ServerResponse::sse([&, go](net::EventChannel& ch, std::stop_token) {
        ch.send(net::sse_event("first piece"));
        go.wait_for(20s);
        ch.send(net::sse_event("rest"));
        source_ended = true;
      });
    });
    start(s);
    // Another client keeps the loop busy throughout.
    std::atomic<bool> flood_stop{false};
    std::atomic<int> served{0};
    std::thread flood([&] {
      RawClient c;
      if (!c.connect(s.port())) return;
      while (!flood_stop) {
        if (!c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        if (c.read_response(10s).find("pong") == std::string::npos) return;
        ++served;
      }
    });
    EXPECT_TRUE(eventually([&] { return served > 0; }, 10s));
    RawClient stream;
    ASSERT_TRUE(stream.connect(s.port()));
    ASSERT_TRUE(stream.send("GET /answer HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string first = stream.read_until("first piece", 10s);
    EXPECT_NE(first.find("first piece"), std::string::npos) << first;
    EXPECT_FALSE(source_ended.load());
    const int before = served;
    EXPECT_TRUE(eventually([&] { return served >= before + 20; }, 10s)) << served;
    EXPECT_EQ(s.loop_threads(), 1u);
    release.set_value();
    const std::string all = stream.read_until("rest", 10s);
    EXPECT_NE(all.find("rest"), std::string::npos) << all;
    flood_stop = true;
    flood.join();
    s.stop();
  }
}

// An answer that comes later holds no thread of the server: the loop serves its other
// connections meanwhile (with no spare thread), and the answer, given from another thread,
// goes out on its own kept-alive connection. A reply dropped unanswered answers 500.
TEST(HttpServer, ALaterAnswerHoldsNoThreadOfTheServer) {
  auto o = fast_options();
  o.loop_threads = 1;
  net::Server s(o);
  std::mutex mu;
  std::vector<net::Reply> replies;
  std::atomic<int> asked{0};
  s.router().get("/ping", [](net::ServerRequest&) { return net::ServerResponse::text("pong"); });
  s.router().get("/later", [&](net::ServerRequest&) {
    const int n = ++asked;
    return net::ServerResponse::later([&, n](net::Reply reply) {
      if (n == 3) return;  // dropped
      std::lock_guard l(mu);
      replies.push_back(std::move(reply));
    });
  });
  start(s);
  auto reply_count = [&] {
    std::lock_guard l(mu);
    return replies.size();
  };
  RawClient waiting;
  ASSERT_TRUE(waiting.connect(s.port()));
  ASSERT_TRUE(waiting.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return reply_count() == 1; }, 10s));
  RawClient other;
  ASSERT_TRUE(other.connect(s.port()));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(other.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(other.read_response(10s).find("pong"), std::string::npos);
  }
  EXPECT_EQ(s.loop_threads(), 1u);
  std::thread([&] {
    std::lock_guard l(mu);
    replies[0](net::ServerResponse::text("later", 202));
    replies[0](net::ServerResponse::text("twice"));  // ignored
  }).join();
  std::string res = waiting.read_response(10s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 202")) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\nlater")) << res;
  // The same connection goes on; HEAD leaves the body off as for any answer.
  ASSERT_TRUE(waiting.send("HEAD /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return reply_count() == 2; }, 10s));
  {
    std::lock_guard l(mu);
    replies[1](net::ServerResponse::text("body left off"));
  }
  res = waiting.read_until("\r\n\r\n", 10s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  EXPECT_NE(res.find("Content-Length: 13"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n")) << res;
  waiting.clear();
  ASSERT_TRUE(waiting.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  res = waiting.read_response(10s);
  EXPECT_TRUE(res.starts_with("HTTP/1.1 500")) << res;
  s.stop();
}

TEST(HttpServer, HeadOnStreamRouteSendsHeadersOnly) {
  net::Server s(fast_options());
  std::atomic<bool> ran{false};
  auto ch = std::make_shared<net::EventChannel>();
  std::stop_source stop;
  s.router()
      .get("/events", [&](net::ServerRequest&) { return net::ServerResponse::sse(ch, stop); })
      .get("/produced", [&](net::ServerRequest&) {
        return net::ServerResponse::sse([&](net::EventChannel&, std::stop_token) { ran = true; });
      });
  std::string base = start(s);
  auto r = curl(base + "/events", {"-I"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  // curl is done once the head arrived; the server closes the channel right after writing it.
  EXPECT_TRUE(eventually([&] { return stop.stop_requested() && ch->closed(); }));
  EXPECT_EQ(curl(base + "/produced", {"-I"}).status, 200);
  EXPECT_FALSE(ran.load());
}

TEST(HttpServer, ServesConcurrentClients) {
  // Every handler waits until all eight are inside at once: only a server that runs the
  // connections concurrently gets them all there.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  net::Server s(fast_options());  // after what its handlers use: it stops before they go
  s.router().get("/wait/{n}", [&](net::ServerRequest& r) {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lock, 20s, [&] { return inside >= 8; });
    return net::ServerResponse::text(std::string(r.param("n")) + (all ? "" : " alone"));
  });
  std::string base = start(s);
  std::vector<std::future<testsupport::CurlResult>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] { return curl(base + "/wait/" + std::to_string(i)); }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(all[i].get().body, std::to_string(i));
}

// Every loop accepts from the one listening socket: the first few connections share one loop
// (a lightly used server wakes one), more of them, one after another or in a burst, spread over
// the loops without one of them taking them all, and once stopped the port refuses newcomers
// and can be bound again.
TEST(HttpServer, ConnectionsSpreadOverTheLoopsAndStopEndsListening) {
  auto o = fast_options();
  o.loop_threads = 4;
  net::Server s(o);
  // The answer names the loop; a loaded machine may lend a loop a spare thread, which serves it too.
  s.router().get("/loop", [](net::ServerRequest&) { return net::ServerResponse::text(std::to_string(net::this_loop())); });
  start(s);
  const uint16_t port = s.port();
  auto body_of = [](const std::string& res) { return res.substr(res.find("\r\n\r\n") + 4); };

  std::vector<std::unique_ptr<RawClient>> held;
  std::map<std::string, int> per_loop;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->connect(port));
    ASSERT_TRUE(c->send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string res = c->read_response(30s);
    ASSERT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
    ++per_loop[body_of(res)];
    held.push_back(std::move(c));
    if (i == 7) {
      EXPECT_EQ(per_loop.size(), 1u);
    }
  }
  ASSERT_EQ(per_loop.size(), 4u);
  EXPECT_FALSE(per_loop.contains("-1"));
  for (const auto& [loop, n] : per_loop) {
    EXPECT_GE(n, 9) << loop;
    EXPECT_LE(n, 11) << loop;
  }
  held.clear();

  // A burst: the handshakes complete in the backlog before any loop accepts; every one is served.
  std::vector<RawClient> burst(100);
  for (auto& c : burst) ASSERT_TRUE(c.connect(port));
  for (auto& c : burst) ASSERT_TRUE(c.send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n"));
  per_loop.clear();
  for (auto& c : burst) {
    const std::string res = c.read_response(30s);
    ASSERT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
    ++per_loop[body_of(res)];
  }
  EXPECT_EQ(per_loop.size(), 4u);
  for (const auto& [loop, n] : per_loop) EXPECT_GE(n, 15) << loop;
  // Quick handlers need no spare; one lent while the machine was loaded leaves again.
  EXPECT_TRUE(eventually([&] { return s.loop_threads() == 4u; }));

  s.stop();
  RawClient late;
  EXPECT_FALSE(late.connect(port));
  auto again = s.start("127.0.0.1", port);
  ASSERT_TRUE(again) << again.error();
  RawClient after;
  ASSERT_TRUE(after.connect(port));
  ASSERT_TRUE(after.send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(after.read_response(30s).starts_with("HTTP/1.1 200"));
}

// A handler that computes for long holds its loop's only thread: a spare serves the loop's other
// connections meanwhile, and leaves once the loop has a free thread again. A thread that gets
// under an eighth of a processor is taken for one that merely lost it to other work (on a machine
// loaded eight times over): it gets no spare, and the computation ends on its own.
TEST(HttpServer, AComputingHandlerGetsItsLoopASpare) {
  auto o = fast_options();
  o.loop_threads = 1;
  net::Server s(o);
  std::atomic<bool> pinged{false};
  std::atomic<double> share{0};  // of a processor the computing thread had
  const auto thread_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  s.router().get("/spin", [&](net::ServerRequest&) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto cpu0 = thread_cpu();
    volatile uint64_t work = 0;
    while (!pinged.load() && std::chrono::steady_clock::now() < t0 + 20s) work = work + 1;
    share = std::chrono::duration<double>(thread_cpu() - cpu0) / (std::chrono::steady_clock::now() - t0);
    return net::ServerResponse::text(pinged.load() ? "released" : "alone");
  });
  s.router().get("/ping", [&](net::ServerRequest&) {
    pinged = true;
    return net::ServerResponse::text("pong");
  });
  start(s);
  RawClient spin;
  ASSERT_TRUE(spin.connect(s.port()));
  ASSERT_TRUE(spin.send("GET /spin HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawClient ping;
  ASSERT_TRUE(ping.connect(s.port()));
  ASSERT_TRUE(ping.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without a spare the ping waits for the computation's 20 s.
  EXPECT_TRUE(ping.read_response(60s).ends_with("pong"));
  const std::string spun = spin.read_response(60s);
  // Alone only when the thread had under an eighth of a processor through the 20 s (the watchdog
  // would have lent a spare at the first look after its share reached that); a sixth allows for
  // the watchdog's looks and the clocks' grain.
  if (spun.ends_with("alone")) EXPECT_LT(share.load(), 1.0 / 6) << "a computing thread got no spare";
  else EXPECT_TRUE(spun.ends_with("released")) << spun;
  EXPECT_TRUE(eventually([&] { return s.loop_threads() == 1; }, 30s)) << s.loop_threads();
}

namespace {

// The response head as Beast's serializer writes it from the same inputs: what the server sent
// before it wrote heads itself, and what clients have seen since.
std::string beast_head_of(const net::detail::HeadSpec& spec, const net::Headers& headers) {
  namespace http = boost::beast::http;
  http::response<http::empty_body> r;
  r.version(spec.version);
  r.result(static_cast<unsigned>(spec.status < 100 || spec.status > 999 ? 500 : spec.status));
  std::string_view reason = net::reason_phrase(spec.status);
  r.reason(reason.empty() ? std::string_view("Status") : reason);
  for (const auto& [key, value] : headers) {
    if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    if (net::iequals(key, "connection") || net::iequals(key, "transfer-encoding")) continue;
    if (spec.streamed && net::iequals(key, "content-length")) continue;
    r.insert(key, value);
  }
  if (spec.sse) {
    if (!headers.has("content-type")) r.set(http::field::content_type, "text/event-stream");
    if (!headers.has("cache-control")) r.set(http::field::cache_control, "no-cache");
  }
  if (!spec.streamed && !spec.keep_length) {
    r.erase(http::field::content_length);
    if (spec.content_length) r.content_length(*spec.content_length);
  }
  if (spec.chunked) r.chunked(true);
  r.keep_alive(spec.keep_alive);
  std::ostringstream os;
  os << r.base();
  return os.str();
}

}  // namespace

TEST(HttpServer, ResponseHeadsAreWrittenAsBeastWroteThem) {
  using net::detail::HeadSpec;
  net::Headers plain;
  plain.add("content-type", "application/json");
  plain.add("X-Custom", "a b");
  net::Headers odd;  // fields the server drops or replaces
  odd.add("Connection", "keep-alive");
  odd.add("transfer-encoding", "gzip");
  odd.add("Content-Length", "99");
  odd.add("x-bad", "a\r\nInjected: 1");
  odd.add("cache-control", "max-age=5");
  struct Case {
    HeadSpec spec;
    const net::Headers* headers;
  };
  const Case cases[] = {
      {{.status = 200, .version = 11, .keep_alive = true, .content_length = 42}, &plain},
      {{.status = 404, .version = 11, .keep_alive = false, .content_length = 0}, &plain},
      {{.status = 200, .version = 10, .keep_alive = true, .content_length = 7}, &odd},
      {{.status = 200, .version = 10, .keep_alive = false, .content_length = 7}, &odd},
      {{.status = 204, .version = 11, .keep_alive = true}, &odd},
      {{.status = 200, .version = 11, .keep_alive = true, .keep_length = true}, &odd},  // HEAD
      {{.status = 42, .version = 11, .keep_alive = true, .content_length = 1}, &plain},
      {{.status = 599, .version = 11, .keep_alive = true, .content_length = 1}, &plain},
      {{.status = 200, .version = 11, .keep_alive = true, .streamed = true, .chunked = true, .sse = true}, &odd},
      {{.status = 200, .version = 11, .keep_alive = false, .streamed = true, .chunked = true, .sse = true}, &plain},
      {{.status = 201, .version = 10, .keep_alive = false, .streamed = true, .sse = false}, &odd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(beast_head_of(c.spec, *c.headers));
    EXPECT_EQ(net::detail::format_head(c.spec, *c.headers, "test"), beast_head_of(c.spec, *c.headers));
  }
}
