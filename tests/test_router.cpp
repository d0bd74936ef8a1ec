// net::Router dispatch without sockets, and the URL helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/router.hpp"
#include "net/url.hpp"

namespace {

using Json = nlohmann::json;

net::ServerRequest make(std::string method, std::string target, std::string body = {},
                  std::string content_type = {}) {
  net::ServerRequest r;
  r.method = std::move(method);
  r.target = target;
  auto parts = net::split_target(target);
  r.path = parts.path;
  r.raw_query = parts.query;
  r.query = net::parse_query(parts.query);
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.add("Content-Type", content_type);
  return r;
}

net::Handler says(std::string what) {
  return [what](net::ServerRequest&) { return net::ServerResponse::text(what); };
}

}  // namespace

TEST(Router, MostSpecificPatternWins) {
  net::Router router;
  router.get("/a/{x}/c", says("param-mid"))
      .get("/a/b/{y}", says("literal-mid"))
      .get("/a/{x}/{y}", says("params"))
      .get("/a/b/c", says("literal"));
  auto run = [&](std::string target) {
    auto req = make("GET", target);
    return router.handle(req).body;
  };
  EXPECT_EQ(run("/a/b/c"), "literal");
  EXPECT_EQ(run("/a/b/z"), "literal-mid");
  EXPECT_EQ(run("/a/z/c"), "param-mid");
  EXPECT_EQ(run("/a/z/z"), "params");
}

TEST(Router, MethodMismatchUsesTheBestPatternOnly) {
  net::Router router;
  router.get("/items/{id}", says("get")).post("/items/new", says("new"));
  auto req = make("GET", "/items/new");
  auto res = router.handle(req);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.value("allow"), "POST");
  EXPECT_EQ(router.allowed_methods("/items/7"), "GET,HEAD");
  EXPECT_EQ(router.allowed_methods("/nothing"), "");
}

TEST(Router, PatternWithoutParametersKeepsAllItsMethods) {
  net::Router router;
  router.get("/x/y", says("get"))
      .get("/x/{id}", [](net::ServerRequest& r) { return net::ServerResponse::text("id " + std::string(r.param("id"))); })
      .post("/x/y", says("post"))
      .del("/x/y", says("delete"));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/x/y", 200, "get"},
      {"HEAD", "/x/y", 200, "get"},
      {"POST", "/x/y?a=1", 200, "post"},
      {"DELETE", "/x/y", 200, "delete"},
      {"PUT", "/x/y", 405, ""},
      {"GET", "/x/%79", 200, "id y"},  // matched as sent, not decoded first
      {"GET", "/x/z", 200, "id z"},
      {"GET", "/x/y/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto req = make(c.method, c.target);
    auto res = router.handle(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  auto put = make("PUT", "/x/y");
  EXPECT_EQ(router.handle(put).headers.value("allow"), "GET,HEAD,POST,DELETE");
  EXPECT_EQ(router.body_limit_for("DELETE", "/x/y"), std::nullopt);
}

TEST(Router, ExplicitHeadRouteWinsOverGet) {
  net::Router router;
  router.get("/x", says("get")).route("HEAD", "/x", says("head"));
  auto req = make("HEAD", "/x");
  EXPECT_EQ(router.handle(req).body, "head");
  EXPECT_EQ(router.allowed_methods("/x"), "GET,HEAD");
}

TEST(Router, ParameterWithColonSuffixIsOneSegment) {
  net::Router router;
  router.post("/v1beta/models/{model}", [](net::ServerRequest& r) {
    return net::ServerResponse::text(std::string(r.param("model")));
  });
  auto req = make("POST", "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(router.handle(req).body, "gemini-2.5-flash:streamGenerateContent");
  EXPECT_EQ(req.query["alt"], "sse");
}

TEST(Router, RootAndTrailingSlash) {
  net::Router router;
  router.get("/", says("root")).get("/a", says("a"));
  auto root = make("GET", "/");
  EXPECT_EQ(router.handle(root).body, "root");
  auto empty = make("GET", "");
  EXPECT_EQ(router.handle(empty).body, "root");
  auto slash = make("GET", "/a/");
  EXPECT_EQ(router.handle(slash).status, 404);
}

TEST(Router, RejectsBadPatternsAndDuplicates) {
  net::Router router;
  EXPECT_THROW(router.get("nope", says("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/{}", says("x")), std::invalid_argument);
  EXPECT_THROW(router.get("/a/x{id}", says("x")), std::invalid_argument);
  router.get("/a/{id}", says("x"));
  EXPECT_THROW(router.get("/a/{other}", says("y")), std::invalid_argument);
  EXPECT_NO_THROW(router.post("/a/{other}", says("y")));
}

TEST(Router, BodyLimitPerRoute) {
  net::Router router;
  router.post("/big", says("x"), net::RouteOptions::max_body(10 << 20)).post("/plain", says("y"));
  EXPECT_EQ(router.body_limit_for("POST", "/big"), 10u << 20);
  EXPECT_EQ(router.body_limit_for("POST", "/plain"), std::nullopt);
  EXPECT_EQ(router.body_limit_for("GET", "/big"), std::nullopt);

  auto too_big = make("POST", "/plain");
  too_big.body_status = net::BodyStatus::too_large;
  auto res = router.handle(too_big);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, net::kBodyTooLargeText);
}

TEST(Router, JsonRouteChecksInOrder) {
  net::Router router;
  router.post("/j", [](net::ServerRequest& r) { return net::ServerResponse::json(*r.json); },
              net::RouteOptions::json_body());
  // Wrong content type beats a too-large body (415 first).
  auto req = make("POST", "/j", "{}", "text/plain");
  req.body_status = net::BodyStatus::too_large;
  EXPECT_EQ(router.handle(req).status, 415);
  req = make("POST", "/j", "{}", "application/json");
  req.body_status = net::BodyStatus::too_large;
  EXPECT_EQ(router.handle(req).status, 413);
  req = make("POST", "/j", "{\"a\":[1,2]}", "application/json; charset=utf-8");
  auto ok = router.handle(req);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"a":[1,2]})");
}

TEST(Router, AJsonRouteTakingTheBodyRefusesAlikeAndLetsTheTextGo) {
  // The same checks and refusals as any JSON route; the handler finds the tree and no text.
  net::Router router;
  router.post("/j",
              [](net::ServerRequest& r) {
                return net::ServerResponse::json(Json{{"body", r.body}, {"json", *r.json}});
              },
              net::RouteOptions::json_body().taking_body());
  auto req = make("POST", "/j", "{}", "text/plain");
  req.body_status = net::BodyStatus::too_large;
  EXPECT_EQ(router.handle(req).status, 415);
  req = make("POST", "/j", "{}", "application/json");
  req.body_status = net::BodyStatus::too_large;
  EXPECT_EQ(router.handle(req).status, 413);
  req = make("POST", "/j", "{\"a\":", "application/json");
  auto bad = router.handle(req);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;
  req = make("POST", "/j", "{\"a\":[\"" + std::string(1 << 20, 'p') + "\"]}", "application/json");
  auto ok = router.handle(req);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, Json({{"body", ""}, {"json", {{"a", Json::array({std::string(1 << 20, 'p')})}}}}).dump());
  EXPECT_TRUE(req.body.empty());
}

TEST(Router, MiddlewareOrderAndPostProcessing) {
  net::Router router;
  std::string trace;
  router.use([&](net::ServerRequest& r, const net::Next& next) {
    trace += "outer>";
    auto res = next(r);
    trace += "<outer";
    return res;
  });
  router.use([&](net::ServerRequest& r, const net::Next& next) {
    trace += "inner>";
    auto res = next(r);
    trace += "<inner";
    return res;
  });
  router.get("/x", [&](net::ServerRequest&) {
    trace += "handler";
    return net::ServerResponse::text("x");
  });
  auto req = make("GET", "/x");
  router.handle(req);
  EXPECT_EQ(trace, "outer>inner>handler<inner<outer");
}

// Gates see a request once, before any middleware: a server runs them on the head (admit) and
// handle() does not run them again; a request built whole goes through them in handle(). A
// refusal reaches neither middleware nor route; a gate that throws refuses with 500.
TEST(Router, GatesRunOnceBeforeTheMiddleware) {
  net::Router router;
  std::string trace;
  router.gate([&](net::ServerRequest& r) -> std::optional<net::ServerResponse> {
    trace += "gate>";
    if (r.header("x-pass") == "throw") throw std::logic_error("bad");
    if (r.header("x-pass") != "yes") return net::ServerResponse::text("no", 401);
    return std::nullopt;
  });
  router.use([&](net::ServerRequest& r, const net::Next& next) {
    trace += "middleware>";
    return next(r);
  });
  router.get("/x", [&](net::ServerRequest&) {
    trace += "handler";
    return net::ServerResponse::text("x");
  });
  struct Case {
    std::string pass;
    bool admit_first;
    int status;
    std::string trace;
  };
  const Case cases[] = {
      {"yes", true, 200, "gate>middleware>handler"},
      {"yes", false, 200, "gate>middleware>handler"},
      {"no", false, 401, "gate>"},
      {"throw", false, 500, "gate>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    trace.clear();
    auto req = make("GET", "/x");
    req.headers.add("x-pass", c.pass);
    if (c.admit_first) {
      EXPECT_FALSE(router.admit(req).has_value());
    }
    EXPECT_EQ(router.handle(req).status, c.status);
    EXPECT_EQ(trace, c.trace);
  }
  auto refused = make("GET", "/x");
  auto answer = router.admit(refused);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);
}

TEST(Router, ThrowingMiddlewareGives500) {
  net::Router router;
  router.use([](net::ServerRequest&, const net::Next&) -> net::ServerResponse { throw std::logic_error("bad"); });
  router.get("/x", says("x"));
  auto req = make("GET", "/x");
  EXPECT_EQ(router.handle(req).status, 500);
}

TEST(Router, CopiesAreIndependent) {
  net::Router a;
  a.get("/one", says("1"));
  net::Router b = a;
  b.get("/two", says("2"));
  auto r1 = make("GET", "/two");
  EXPECT_EQ(a.handle(r1).status, 404);
  auto r2 = make("GET", "/two");
  EXPECT_EQ(b.handle(r2).body, "2");
}

TEST(Url, PercentDecodeAndEncode) {
  EXPECT_EQ(net::percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(net::percent_decode("a+b"), "a+b");
  EXPECT_EQ(net::percent_decode("a+b", true), "a b");
  EXPECT_EQ(net::percent_decode("100%"), "100%");
  EXPECT_EQ(net::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(net::percent_encode("a b/ü~"), "a%20b%2F%C3%BC~");
}

TEST(Url, Utf8Validation) {
  EXPECT_TRUE(net::valid_utf8("plain"));
  EXPECT_TRUE(net::valid_utf8("你好 😀"));
  EXPECT_FALSE(net::valid_utf8("\xff"));
  EXPECT_FALSE(net::valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(net::valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(net::valid_utf8("\xe4\xbd"));          // cut short
  EXPECT_FALSE(net::valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Url, SplitTarget) {
  auto a = net::split_target("/p/q?x=1&y#frag");
  EXPECT_EQ(a.path, "/p/q");
  EXPECT_EQ(a.query, "x=1&y");
  EXPECT_TRUE(a.has_query);
  auto b = net::split_target("http://host:80/abs/path?z=2");
  EXPECT_EQ(b.path, "/abs/path");
  EXPECT_EQ(b.query, "z=2");
  auto c = net::split_target("http://host");
  EXPECT_EQ(c.path, "/");
  EXPECT_EQ(net::split_target("*").path, "/");
  EXPECT_FALSE(net::split_target("/x").has_query);
}

TEST(Url, QueryPairsKeepOrderAndFirstWins) {
  auto pairs = net::parse_query_pairs("a=1&&b&a=2&c=%3D%26");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>("b", "")));
  EXPECT_EQ(pairs[3].second, "=&");
  auto m = net::parse_query("a=1&a=2");
  EXPECT_EQ(m["a"], "1");
}

TEST(SseEvent, Formats) {
  EXPECT_EQ(net::sse_event("x"), "data: x\n\n");
  EXPECT_EQ(net::sse_event("", "ping"), "event: ping\ndata: \n\n");
  EXPECT_EQ(net::sse_event("a\r\nb\rc\nd", "e", "1"), "event: e\nid: 1\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
}

TEST(Headers, CaseInsensitive) {
  net::Headers h;
  h.add("Content-Type", "a");
  h.add("X-Y", "1");
  h.add("x-y", "2");
  EXPECT_EQ(h.value("content-type"), "a");
  EXPECT_EQ(h.get_all("X-y").size(), 2u);
  h.set("X-Y", "3");
  EXPECT_EQ(h.get_all("x-y").size(), 1u);
  EXPECT_EQ(h.value("x-y"), "3");
  EXPECT_EQ(h.erase("X-Y"), 1u);
  EXPECT_FALSE(h.has("x-y"));
  EXPECT_EQ(h.value("missing", "dflt"), "dflt");
}
