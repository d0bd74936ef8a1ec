// The MCP client over HTTP: reading answers, the exchange's errors against loopback fakes, the
// handshake, paged tool listings and the stored server record.
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/fake_server.hpp"
#include "fakes/raw_server.hpp"
#include "mcp/client.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using util::json::Json;

namespace {

std::string http(std::string_view status, std::string_view body, std::string_view headers = "Content-Type: application/json\r\n") {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status, headers, body.size(),
                     body);
}

net::HttpClient mcp_client() {
  auto c = mcp::client();
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// The result, or the error text prefixed with "error: ", to compare answers in one table.
std::string outcome(const Result<mcp::RpcReply>& r) {
  return r ? util::json::dump(r->result) : "error: " + r.error();
}

}  // namespace

TEST(McpParseBody, ServerSentEventsAndJson) {
  const std::string sse = "text/event-stream";
  const std::string progress = R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  struct Case {
    std::string what, type, body;
    std::string expected;  // "result=<json>|error=<message or (none)>", or "fail:<prefix>"
  };
  const Case cases[] = {
      {"charset, event line, progress, then the result", "text/event-stream; charset=utf-8",
       "event: message\n" + progress + "\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":1}}\n\n",
       R"(result={"ok":1}|error=-)"},
      {"the last candidate wins", sse, "data: {\"result\":1}\r\ndata: {\"result\":2}\r\n", "result=2|error=-"},
      {"an error candidate", sse, "data:{\"error\":{\"code\":-1,\"message\":\"no\"}}", "result=-|error=no"},
      {"a data text is trimmed, other lines ignored", sse, ": comment\nid: 7\ndata:   {\"result\":\"x\"}  \n",
       R"(result="x"|error=-)"},
      {"only a ping", sse, "event: ping\ndata: {}\n\n", "fail:SSE 响应中没有 JSON-RPC 结果: event: ping\ndata: {}\n\n"},
      {"data spread over lines is not joined", sse, "data: {\"result\":\ndata: 1}\n", "fail:解析 SSE 响应失败: "},
      {"the type is matched case-sensitively", "Text/Event-Stream", "data: {\"result\":1}\n", "fail:解析响应失败: "},
      {"JSON with nulls", "application/json", R"({"jsonrpc":"2.0","id":1,"result":null,"error":null})",
       "result=-|error=-"},
      {"JSON error without message", "", R"({"error":{"code":-32601,"data":[1]}})", "result=-|error=(none)"},
      {"JSON of the wrong shape", "application/json", R"({"error":"boom"})", "fail:解析响应失败: "},
      {"not an object", "application/json", R"("result")", "fail:解析响应失败: "},
      {"empty body", "application/json", "", "fail:解析响应失败: "},
      {"nested too deeply", "application/json", "{\"result\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "fail:解析响应失败: "},
  };
  for (const auto& c : cases) {
    auto r = mcp::parse_body(c.type, c.body);
    std::string got;
    if (!r) {
      got = "fail:" + r.error();
      if (c.expected.starts_with("fail:")) {
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
        if (c.expected.starts_with("fail:SSE")) {
          EXPECT_EQ(got, c.expected) << c.what;
        }
        continue;
      }
    } else {
      got = "result=" + (r->result ? util::json::dump(*r->result) : "-") + "|error=" +
            (r->error ? r->error->message.value_or("(none)") : "-");
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(McpTruncate, CutsAtCharacterBoundaries) {
  const std::string a300(300, 'a');
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {a300, 200, std::string(200, 'a') + "…"},
      {a300.substr(0, 200), 200, a300.substr(0, 200)},
      {std::string(199, 'a') + "é", 200, std::string(199, 'a') + "…"},  // byte 200 is inside "é"
      {"", 0, ""},
      {"x", 0, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::truncate(c.text, c.max), c.expected) << c.text.size();
}

TEST(McpRpc, SendsTheExactRequest) {
  fakes::FakeServer fake;
  fake.on("POST", "/mcp", [](net::ServerRequest&) {
    auto r = net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"ok", true}}}});
    r.headers.set("Mcp-Session-Id", "s-new");
    return r;
  });
  fake.start();
  const auto client = mcp_client();
  const std::string url = fake.base_url() + "/mcp";

  auto with = mcp::rpc(client, url, std::string("s-1"), "tools/list", Json::object());
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->result, (Json{{"ok", true}}));
  EXPECT_EQ(with->session, "s-new");
  ASSERT_TRUE(mcp::rpc(client, url, std::string(), "tools/call", Json{{"name", "x"}}));
  ASSERT_TRUE(mcp::rpc(client, url, std::nullopt, "notifications/initialized", Json::object()));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/mcp");
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(reqs[0].header("mcp-session-id"), "s-1");
  // An empty session still goes out, with an empty value; none goes out without one.
  EXPECT_TRUE(reqs[1].headers.has("mcp-session-id"));
  EXPECT_EQ(reqs[1].header("mcp-session-id"), "");
  EXPECT_FALSE(reqs[2].headers.has("mcp-session-id"));
  EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

TEST(McpRpc, AnswersAndTheirErrors) {
  const std::string body300(300, 'x');
  const std::string body200(200, 'y');
  const std::string cut = std::string(199, 'z') + "é";
  struct Case {
    std::string what;
    std::string wire;  // the whole HTTP answer
    std::string method;
    std::string expected;  // outcome(); an error ending in "…" of the client's text is matched by prefix
    bool prefix = false;
  };
  const Case cases[] = {
      {"404", http("404 Not Found", "no such endpoint", "Content-Type: text/plain\r\n"), "initialize",
       "error: HTTP 404 Not Found: no such endpoint"},
      {"500 with 300 bytes", http("500 Internal Server Error", body300), "tools/list",
       "error: HTTP 500 Internal Server Error: " + std::string(200, 'x') + "…"},
      {"500 with 200 bytes", http("500 Internal Server Error", body200), "tools/list",
       "error: HTTP 500 Internal Server Error: " + body200},
      {"a cut inside a character", http("503 Service Unavailable", cut), "tools/list",
       "error: HTTP 503 Service Unavailable: " + std::string(199, 'z') + "…"},
      {"202 to the notification", http("202 Accepted", ""), "notifications/initialized", "null"},
      {"202 to a request", http("202 Accepted", ""), "tools/list", "error: 解析响应失败: ", true},
      {"a notification's body is not read", http("200 OK", "not json"), "notifications/initialized", "null"},
      {"result and error", http("200 OK", R"({"result":{},"error":{"message":"boom"}})"), "tools/list",
       "error: MCP 错误 tools/list: boom"},
      {"error without message", http("200 OK", R"({"error":{"code":-32601}})"), "tools/list",
       "error: MCP 错误 tools/list: "},
      {"no result", http("200 OK", R"({"jsonrpc":"2.0","id":1})"), "ping", "null"},
      {"SSE answer", http("200 OK", "event: message\ndata: {\"result\":[1]}\n\n", "Content-Type: text/event-stream\r\n"),
       "tools/list", "[1]"},
      {"SSE without a result", http("200 OK", "data: {}\n", "Content-Type: text/event-stream\r\n"), "tools/list",
       "error: SSE 响应中没有 JSON-RPC 结果: data: {}\n"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"res",
       "tools/list", "error: 读取响应失败: error decoding response body: ", true},
  };
  const auto client = mcp_client();
  for (const auto& c : cases) {
    fakes::RawServer srv(fakes::RawServer::reply(c.wire));
    std::string got = outcome(mcp::rpc(client, srv.url("/"), std::nullopt, c.method, Json::object()));
    if (c.prefix) EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    else EXPECT_EQ(got, c.expected) << c.what;
  }

  // Nothing listens on port 1.
  std::string refused = outcome(mcp::rpc(client, "http://127.0.0.1:1/mcp", std::nullopt, "initialize", Json::object()));
  EXPECT_TRUE(refused.starts_with("error: 请求 http://127.0.0.1:1/mcp 失败: error sending request for url")) << refused;
}

TEST(McpRpc, SessionHeaderOfTheAnswer) {
  struct Case {
    std::string header;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"Mcp-Session-Id: abc-1\r\n", "abc-1"},
      {"mcp-session-id:\r\n", ""},
      {"Mcp-Session-Id: ab\x80\x81\r\n", std::nullopt},  // not visible ASCII
      {"", std::nullopt},
  };
  const auto client = mcp_client();
  for (const auto& c : cases) {
    fakes::RawServer srv(fakes::RawServer::reply(http("200 OK", R"({"result":1})", "Content-Type: application/json\r\n" + c.header)));
    auto r = mcp::rpc(client, srv.url("/"), std::nullopt, "ping", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session, c.session) << c.header;
  }
}

TEST(McpInitialize, HandshakeAndTheNotification) {
  struct Case {
    Json result;
    std::optional<std::string> session;  // sent back by the server
    mcp::Handshake expected;
  };
  const Case cases[] = {
      {Json{{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "Docs"}, {"version", "2.1"}}}}, "sid-7",
       {"Docs", "2.1", "2025-03-26", "sid-7"}},
      {Json{{"capabilities", Json::object()}}, std::nullopt, {"MCP Server", "", "", ""}},
      {Json{{"serverInfo", {{"name", ""}, {"version", 3}}}, {"protocolVersion", 1}}, "", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    fakes::FakeServer fake;
    fake.on("POST", "/", [&](net::ServerRequest& req) {
      if (Json::parse(req.body)["method"] == "notifications/initialized") return net::ServerResponse::empty(500);
      auto r = net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", c.result}});
      if (c.session) r.headers.set("Mcp-Session-Id", *c.session);
      return r;
    });
    fake.start();
    // The failing notification is ignored.
    auto hs = mcp::initialize(mcp_client(), fake.base_url());
    ASSERT_TRUE(hs) << hs.error();
    EXPECT_EQ(hs->name, c.expected.name);
    EXPECT_EQ(hs->version, c.expected.version);
    EXPECT_EQ(hs->protocol, c.expected.protocol);
    EXPECT_EQ(hs->session, c.expected.session);

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"QAV","version":"0.6.22"},"protocolVersion":"2025-03-26"}})");
    EXPECT_FALSE(reqs[0].headers.has("mcp-session-id"));
    EXPECT_EQ(reqs[1].json()["method"], "notifications/initialized");
    EXPECT_EQ(reqs[1].headers.has("mcp-session-id"), c.session.has_value());
    if (c.session) {
      EXPECT_EQ(reqs[1].header("mcp-session-id"), *c.session);
    }
  }
}

TEST(McpListTools, PagesToolsAndTheirFields) {
  std::atomic<int> mode{0};
  fakes::FakeServer fake;
  fake.on("POST", "/", [&](net::ServerRequest& req) {
    const Json params = Json::parse(req.body)["params"];
    const std::string cursor = params.value("cursor", "");
    Json result;
    if (mode == 0 && cursor.empty()) {
      result = {{"tools",
                 {{{"name", "a"}, {"description", "A"}, {"inputSchema", {{"type", "object"}}}},
                  {{"name", 5}},
                  {{"description", "nameless"}},
                  {{"name", "b"}, {"description", 7}, {"inputSchema", nullptr}}}},
                {"nextCursor", "p2"}};
    } else if (mode == 0) {
      result = {{"tools", {{{"name", "c"}}}}, {"nextCursor", ""}};
    } else if (mode == 1) {
      result = {{"tools", Json::array()}, {"nextCursor", "again"}};  // never ends
    } else if (cursor.empty()) {
      result = {{"tools", {{{"name", "a"}}}}, {"nextCursor", "p2"}};
    } else {
      return net::ServerResponse::text("gone", 404);
    }
    return net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}});
  });
  fake.start();
  mcp::McpServer server;
  server.url = fake.base_url();
  const auto client = mcp_client();

  auto tools = mcp::list_tools(client, server);
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[0].description, "A");
  EXPECT_EQ((*tools)[0].input_schema, (Json{{"type", "object"}}));
  EXPECT_EQ((*tools)[1].name, "b");
  EXPECT_EQ((*tools)[1].description, "");
  EXPECT_TRUE((*tools)[1].input_schema.is_null());
  EXPECT_EQ((*tools)[2].name, "c");
  EXPECT_EQ((*tools)[2].input_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json()["params"], Json::object());
  EXPECT_EQ(reqs[1].json()["params"], (Json{{"cursor", "p2"}}));
  // The stored session goes out even when empty.
  EXPECT_TRUE(reqs[1].headers.has("mcp-session-id"));

  fake.clear_requests();
  mode = 1;
  auto endless = mcp::list_tools(client, server);
  ASSERT_TRUE(endless) << endless.error();
  EXPECT_EQ(fake.request_count(), 100u);

  mode = 2;
  auto failed = mcp::list_tools(client, server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP 404 Not Found: gone");
}

TEST(McpServerRecord, ReadsWithDefaultsAndRefusesMissingFields) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "mcp_servers.json",
                                      R"([{"id":"mcp-1","name":"Docs","connected_at":"2025-01-02 03:04:05","extra":1}])"));
  auto ctx = state::Ctx::load_from(dir.path());
  auto found = mcp::find(*ctx, "mcp-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->transport, mcp::McpTransport::Http);
  EXPECT_TRUE(found->enabled);
  EXPECT_TRUE(found->url.empty() && found->session.empty() && found->args.empty() && found->env.empty());
  EXPECT_FALSE(mcp::find(*ctx, "MCP-1"));

  auto missing = util::json::from_text<std::vector<mcp::McpServer>>(R"([{"id":"mcp-1","name":"Docs"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `connected_at`");
  auto bad = util::json::from_text<std::vector<mcp::McpServer>>(
      R"([{"id":"m","name":"n","connected_at":"t","transport":"sse"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `sse`, expected `http` or `stdio`");
}
