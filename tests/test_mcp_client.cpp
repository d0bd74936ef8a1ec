// The MCP client over HTTP: reading answers, the exchange's errors against loopback fakes, the
// handshake, paged tool listings and the stored server record.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/raw_server.hpp"
#include "mcp/client.hpp"
#include "mcp/server_store.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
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
      {"the first answer wins", sse, "data: {\"result\":1}\r\ndata: {\"result\":2}\r\n", "result=1|error=-"},
      {"a message with a method answers nothing", sse,
       "data: {\"method\":\"notifications/message\",\"params\":{\"level\":\"error\",\"data\":{\"result\":0}}}\n"
       "data: {\"id\":3,\"result\":\"mine\"}\n",
       R"(result="mine"|error=-)"},
      {"a last line without a line feed", sse, "data: {\"result\":4}", "result=4|error=-"},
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
  fake.on("POST", "/mcp", [](net::ServerRequest& req) {
    auto r = net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", Json::parse(req.body).value("id", Json())}, {"result", {{"ok", true}}}});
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
  // Requests carry ids of their own; the notification none.
  const Json first = reqs[0].json(), second = reqs[1].json();
  ASSERT_TRUE(first["id"].is_number_unsigned() && second["id"].is_number_unsigned());
  EXPECT_LT(first["id"].get<uint64_t>(), second["id"].get<uint64_t>());
  EXPECT_EQ(reqs[0].body, fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"tools/list","params":{{}}}})",
                                       first["id"].get<uint64_t>()));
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
      {"no result", http("200 OK", R"({"jsonrpc":"2.0","id":null})"), "ping", "null"},
      {"another request's answer", http("200 OK", R"({"jsonrpc":"2.0","id":"x","result":1})"), "ping",
       "error: MCP 应答的 id 与请求不符", true},
      {"another request's answer in events", http("200 OK", "data: {\"id\":0,\"result\":1}\n", "Content-Type: text/event-stream\r\n"),
       "ping", "error: MCP 应答的 id 与请求不符", true},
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
      auto r = net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", Json::parse(req.body)["id"]}, {"result", c.result}});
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
    Json sent = reqs[0].json();
    EXPECT_TRUE(sent["id"].is_number_unsigned());
    sent.erase("id");
    EXPECT_EQ(util::json::dump(sent),
              R"({"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"QAV","version":"0.6.22"},"protocolVersion":"2025-03-26"}})");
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
    return net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", Json::parse(req.body)["id"]}, {"result", result}});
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
  auto found = ctx->mcp_servers.find("mcp-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->transport, mcp::McpTransport::Http);
  EXPECT_TRUE(found->enabled);
  EXPECT_TRUE(found->url.empty() && found->session.empty() && found->args.empty() && found->env.empty());
  EXPECT_FALSE(ctx->mcp_servers.find("MCP-1"));

  auto missing = util::json::from_text<std::vector<mcp::McpServer>>(R"([{"id":"mcp-1","name":"Docs"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `connected_at`");
  auto bad = util::json::from_text<std::vector<mcp::McpServer>>(
      R"([{"id":"m","name":"n","connected_at":"t","transport":"sse"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `sse`, expected `http` or `stdio`");
}

// ---- Limits against hostile or broken servers --------------------------------------------------

namespace {

// The peak resident memory of this process so far (VmHWM), in bytes.
size_t peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

constexpr size_t kMiB = size_t{1} << 20;

// The client for the hostile answers: the program's own, whose whole-request limit reads 16 MiB
// of events with time to spare; a sanitizer build on a loaded machine needs several times that.
net::HttpClient hostile_client() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  auto c = net::HttpClient::build({.timeout = 6 * mcp::kRequestLimit});
  EXPECT_TRUE(c) << c.error();
  return *c;
#else
  return mcp_client();
#endif
}

const std::string kEventHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

// About 64 KiB of progress notifications: events that answer nothing.
std::string notifications() {
  const std::string one = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}\n\n";
  std::string out;
  while (out.size() < 64 * 1024) out += one;
  return out;
}

// Reads the request, writes `head` and then `piece` again and again, `total` bytes at most (0:
// without end) or until the client hangs up; then `tail`.
fakes::RawServer::Handler stream_of(std::string head, std::string piece, size_t total, std::string tail = {}) {
  return [=](fakes::RawConnection& c) {
    if (!c.read_request() || !c.write(head)) return;
    for (size_t sent = 0; total == 0 || sent < total; sent += piece.size())
      if (!c.write(piece)) return;
    c.write(tail);
  };
}

// A gzip body of zeros that would inflate to 2 GiB, made as it is sent.
fakes::RawServer::Handler gzip_bomb() {
  return [](fakes::RawConnection& c) {
    if (!c.read_request()) return;
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n"))
      return;
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
    std::vector<unsigned char> zeros(kMiB, 0), out(64 * 1024);
    for (int i = 0; i < 2048; ++i) {
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i + 1 == 2048 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        const size_t n = out.size() - z.avail_out;
        if (n > 0 && !c.write(std::string_view(reinterpret_cast<const char*>(out.data()), n))) {
          deflateEnd(&z);
          return;
        }
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  };
}

}  // namespace

TEST(McpLimits, HostileAnswersAreAnsweredOrRefusedWithinBoundedMemory) {
  using namespace std::chrono_literals;
  const std::string too_large = "error: 读取响应失败: 应答超过 16 MiB 的上限";
  // Answers the request's own id first, then keeps the stream open without end.
  auto result_then_endless = [](fakes::RawConnection& c) {
    auto req = c.read_request();
    if (!req || !c.write(kEventHead)) return;
    const Json answer = {{"jsonrpc", "2.0"}, {"id", Json::parse(req->body)["id"]}, {"result", {{"ok", true}}}};
    if (!c.write("event: message\ndata: " + answer.dump() + "\n\n")) return;
    while (c.write(": still here\n\n")) c.pause(10ms);
  };
  // A byte now and then: never too much, never done.
  auto trickle = [](fakes::RawConnection& c) {
    if (!c.read_request() || !c.write(kEventHead)) return;
    while (c.write(":")) c.pause(50ms);
  };
  struct Case {
    std::string what;
    fakes::RawServer::Handler handler;
    std::string expected;  // outcome(), matched by prefix
    std::chrono::seconds limit = 60s;  // the call's deadline: the caps end these long before it
  };
  const Case cases[] = {
      {"500 MB of events", stream_of(kEventHead, notifications(), 500 * kMiB, "data: {\"result\":1}\n\n"), too_large},
      {"events without end", stream_of(kEventHead, notifications(), 0), too_large},
      {"a result, then events without end", result_then_endless, R"({"ok":true})"},
      {"a gzip bomb", gzip_bomb(), too_large},
      {"a 500 MB JSON answer",
       stream_of(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", 500 * kMiB),
                 std::string(64 * 1024, ' '), 500 * kMiB - 64 * 1024, "{\"result\":1}"),
       too_large},
      // A short limit keeps the trickle brief.
      {"a trickle without end", trickle, "error: 读取响应失败: error decoding response body: operation timed out", 3s},
  };
  const auto client = hostile_client();
  const size_t before = peak_rss();
  for (const auto& c : cases) {
    fakes::RawServer srv(c.handler);
    const auto start = std::chrono::steady_clock::now();
    std::string got = outcome(mcp::rpc(client, srv.url("/"), std::nullopt, "tools/call", Json::object(), {}, util::Deadline(c.limit)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << mcp::truncate(got, 300);
    EXPECT_LT(took, c.limit + 10s) << c.what;
  }
  // Each answer was held to its cap: nothing near the hundreds of megabytes that were offered.
  EXPECT_LT(peak_rss() - before, qav_test::memory_bound(96 * kMiB));
}

TEST(McpLimits, AListingHasOneDeadlineAndATaskOnlyMark) {
  using namespace std::chrono_literals;
  std::atomic<int> mode{0};
  fakes::FakeServer fake;
  fake.on("POST", "/", [&](net::ServerRequest& req) {
    const Json body = Json::parse(req.body);
    Json tools = Json::array();
    if (mode == 0) {
      // Slow pages without end.
      std::this_thread::sleep_for(1500ms);
      tools.push_back({{"name", "slow"}});
    } else {
      for (int i = 0; i < 4000; ++i) tools.push_back({{"name", fmt::format("t{}", i)}});
      tools[1]["execution"] = {{"taskSupport", "required"}};
      tools[2]["execution"] = {{"taskSupport", "optional"}};
    }
    return net::ServerResponse::json(
        Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"tools", tools}, {"nextCursor", "more"}}}});
  });
  fake.start();
  mcp::McpServer server;
  server.url = fake.base_url();
  const auto client = mcp_client();

  const auto start = std::chrono::steady_clock::now();
  auto slow = mcp::list_tools(client, server);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
  EXPECT_LT(fake.request_count(), 10u);  // not 100 pages of 10 s each
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);

  mode = 1;
  fake.clear_requests();
  auto many = mcp::list_tools(client, server);
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ(many->size(), mcp::kMaxTools);
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_FALSE((*many)[0].task_only);
  EXPECT_TRUE((*many)[1].task_only);
  EXPECT_FALSE((*many)[2].task_only);
}

TEST(McpLimits, AToolCallHasTheConfiguredLimit) {
  using namespace std::chrono_literals;
  // Answers a call after 3 s.
  fakes::RawServer srv([](fakes::RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    c.pause(3s);
    const std::string body = Json{{"id", Json::parse(req->body)["id"]}, {"result", {{"content", Json::array()}}}}.dump();
    c.write(http("200 OK", body));
  });
  mcp::McpServer server;
  server.url = srv.url("/");
  // Longer than the handshake's 10 s is not needed to show it: the call's own limit decides.
  auto quick = mcp::call_tool(server, "t", Json::object(), 1s);
  ASSERT_FALSE(quick);
  EXPECT_NE(quick.error().find("timed out"), std::string::npos) << quick.error();
  auto patient = mcp::call_tool(server, "t", Json::object(), 30s);
  ASSERT_TRUE(patient) << patient.error();
  EXPECT_EQ(*patient, (Json{{"content", Json::array()}}));
}

TEST(McpRpc, CallsAtOnceEachGetTheirOwnAnswer) {
  // Answers each request after a delay that its arguments name, echoing them.
  fakes::FakeServer fake;
  fake.on("POST", "/", [](net::ServerRequest& req) {
    const Json body = Json::parse(req.body);
    std::this_thread::sleep_for(std::chrono::milliseconds(body["params"]["delay"].get<int>()));
    return net::ServerResponse::json(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", body["params"]}});
  });
  fake.start();
  const auto client = mcp_client();
  std::vector<std::future<Result<mcp::RpcReply>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return mcp::rpc(client, fake.base_url(), std::string("s"), "tools/call", Json{{"n", i}, {"delay", (8 - i) * 40}});
    }));
  std::set<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->result["n"], i);
  }
  for (const auto& req : fake.requests()) ids.insert(req.json()["id"].get<uint64_t>());
  EXPECT_EQ(ids.size(), 8u);
}

// The child side of McpSession.IdsAreUniqueAcrossProcesses: three tool calls on the stored
// server of the data directory it is given. Skipped unless that test starts it.
TEST(McpSessionChild, CallsTheStoredServer) {
  const char* dir = std::getenv("QAV_MCP_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run as a child of McpSession.IdsAreUniqueAcrossProcesses";
  auto ctx = state::Ctx::load_from(dir);
  const auto servers = ctx->mcp_servers.get();
  ASSERT_EQ(servers.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto r = mcp::call_tool(servers[0], "echo", Json{{"i", i}}, std::chrono::seconds(10));
    ASSERT_TRUE(r) << r.error();
  }
}

TEST(McpSession, IdsAreUniqueAcrossProcesses) {
  // A server that logs the id of every request of every session, as a strict server checks them.
  std::mutex mu;
  std::map<std::string, std::vector<Json>> ids;
  fakes::FakeServer server;
  server.on("POST", "/mcp", [&](net::ServerRequest& req) {
    const Json body = Json::parse(req.body);
    const std::string session = req.headers.value("mcp-session-id");
    if (body.contains("id")) {
      std::lock_guard lock(mu);
      ids[session].push_back(body["id"]);
    }
    auto r = net::ServerResponse::json(
        Json{{"jsonrpc", "2.0"}, {"id", body.value("id", Json())}, {"result", {{"content", Json::array()}}}});
    return r;
  });
  server.start();

  qav_test::TempDir dir;
  {
    auto ctx = state::Ctx::load_from(dir.path());
    mcp::McpServer rec;
    rec.id = "mcp-1";
    rec.name = "logger";
    rec.url = server.base_url() + "/mcp";
    rec.session = "stored-session";
    rec.connected_at = "2026-01-01 00:00:00";
    ctx->mcp_servers.lock()->push_back(rec);
    ctx->mcp_servers.save();
  }
  // Two processes, one after the other, on the one stored session.
  qav_test::ScopedEnv child("QAV_MCP_CHILD_DIR", dir.path().string());
  for (int i = 0; i < 2; ++i) {
    auto r = testsupport::run_process({"/proc/self/exe", "--gtest_filter=McpSessionChild.CallsTheStoredServer"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ids.size(), 1u);
  const auto& seen = ids["stored-session"];
  ASSERT_EQ(seen.size(), 6u);
  std::set<std::string> distinct;
  for (const auto& id : seen) {
    EXPECT_TRUE(id.is_number_unsigned()) << id.dump();
    // Within the integers that a server reading JSON numbers as doubles keeps exactly.
    EXPECT_LE(id.get<uint64_t>(), uint64_t{1} << 53);
    distinct.insert(id.dump());
  }
  EXPECT_EQ(distinct.size(), seen.size()) << Json(seen).dump();
}
