// The MCP server endpoint: its handlers directly, the raw HTTP answers through the request gate
// (curl against a real server), and the official MCP client (tests/node/mcp_client_check.mjs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "agent/approval.hpp"
#include "agent/approval_table.hpp"
#include "audit/audit.hpp"
#include "commands/mcp.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "http_api/auth.hpp"
#include "http_api/mcp.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "support/node_mcp.hpp"
#include "support/process.hpp"
#include "support/regex.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;
namespace kind = registry::kind;

namespace {

constexpr const char* kKey = "qav_0123456789abcdef0123456789abcdef";

Json object_schema(Json properties = Json::object()) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// A context in its own data directory with a handful of tools of several kinds.
struct McpCtx : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  McpCtx() {
    ctx->tools.lock()->clear();  // the tools of these tests only, without the built-in table
    ctx->config.lock()->client_key = kKey;
    add("add_numbers", "Adds a and b.", kind::Script{"params.a + params.b"},
        object_schema({{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}));
    // Schemas that are not object schemas as stored: served as object schemas all the same.
    add("say_ok", "Returns ok.", kind::Script{"'ok'"}, Json{{"properties", Json::object()}});
    add("echo_params", "Returns its parameters.", kind::Script{"params"}, Json("any"));
    add("fail_always", "Fails.", kind::Script{"error('broken on purpose', 0)"});
    add("paused_tool", "Paused.", kind::Script{"1"}, object_schema(), false);
    add("screen", "Desktop capture, switched off by default.", kind::Script{"'captured'"});
    add("read_notes", "Reads notes.", kind::Script{"'notes'"});
    add("write_note", "Writes a note.", kind::Script{"'written'"});
    add("remote_tool", "Remote.", kind::Remote{"http://127.0.0.1:9/none"});
    add("mcp_tool", "From an MCP server.", kind::Mcp{"srv", "t"});
  }

  void add(const std::string& name, const std::string& desc, registry::ToolKind k, Json schema = object_schema(),
           bool enabled = true) {
    ctx->tools.lock()->push_back(
        registry::ToolDef{"id-" + name, name, desc, std::move(schema), std::move(k), "test", "t", enabled});
  }

  net::Headers session_headers(const std::string& id) {
    net::Headers h;
    h.add("Mcp-Session-Id", id);
    return h;
  }

  std::string open_session() {
    auto o = http_api::mcp_handle_one(*ctx, {}, Json{{"id", 1}, {"method", "initialize"}});
    EXPECT_TRUE(o.session_id);
    return o.session_id.value_or("");
  }

  // The audit records of one action.
  std::vector<audit::AuditEntry> audited(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    // A copy: over lock()->entries the guard would be gone before the loop began, and the
    // refusal counter appends meanwhile.
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
};

const std::string kSessionIdForm("mcp-[1-9a-f][0-9a-f]*-[1-9a-f][0-9a-f]*-(0|[1-9a-f][0-9a-f]*)");

}  // namespace

// ---- The handlers ------------------------------------------------------------------------------

TEST_F(McpCtx, InitializeNegotiatesTheVersionAndOpensASession) {
  struct Case {
    Json params;
    std::string version;
  };
  const Case cases[] = {
      {Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {Json{{"protocolVersion", "2025-11-25"}}, "2025-06-18"},
      {Json{{"protocolVersion", "1.0"}}, "2025-06-18"},
      {Json{{"protocolVersion", 5}}, "2025-06-18"},
      {Json::object(), "2025-06-18"},
      {Json::array(), "2025-06-18"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto o = http_api::mcp_handle_one(*ctx, {}, Json{{"id", "x"}, {"method", "initialize"}, {"params", c.params}});
    EXPECT_EQ(o.status, 200);
    ASSERT_TRUE(o.reply);
    EXPECT_EQ(*o.reply, (Json{{"id", "x"},
                              {"jsonrpc", "2.0"},
                              {"result",
                               {{"capabilities", {{"tools", {{"listChanged", false}}}}},
                                {"protocolVersion", c.version},
                                {"serverInfo", {{"name", "QAV"}, {"version", "0.6.22"}}}}}}))
        << c.params;
    ASSERT_TRUE(o.session_id);
    EXPECT_TRUE(testsupport::full_match(*o.session_id, kSessionIdForm)) << *o.session_id;
    ids.insert(*o.session_id);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
  EXPECT_EQ(ctx->mcp_sessions.lock()->size(), std::size(cases));

  // Without an id it is a notification: nothing is created.
  auto note = http_api::mcp_handle_one(*ctx, {}, Json{{"method", "initialize"}});
  EXPECT_EQ(note.status, 202);
  EXPECT_FALSE(note.reply);
  EXPECT_FALSE(note.session_id);
  EXPECT_EQ(ctx->mcp_sessions.lock()->size(), std::size(cases));
}

TEST_F(McpCtx, SessionsExpireAfterThirtyIdleMinutes) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto t = ctx->mcp_sessions.lock();
    (*t)["stale"] = now - http_api::kMcpSessionIdle;
    (*t)["stale-too"] = now - http_api::kMcpSessionIdle - 5s;
    (*t)["almost"] = now - http_api::kMcpSessionIdle + 60s;
    (*t)["unswept"] = now - http_api::kMcpSessionIdle - 1s;
  }
  // DELETE sweeps nothing: an expired entry no check has swept is still removed with 200.
  EXPECT_EQ(http_api::mcp_delete(*ctx, session_headers("unswept")).status, 200);

  auto ping = Json{{"id", 7}, {"method", "ping"}};
  auto stale = http_api::mcp_handle_one(*ctx, session_headers("stale"), ping);
  EXPECT_EQ(stale.status, 404);
  EXPECT_FALSE(stale.reply);
  {
    // The check swept every expired entry and left the live one.
    auto t = ctx->mcp_sessions.lock();
    EXPECT_EQ(t->size(), 1u);
    EXPECT_TRUE(t->contains("almost"));
  }
  auto live = http_api::mcp_handle_one(*ctx, session_headers("almost"), ping);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(*live.reply, (Json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
  // ... and its use refreshed it.
  EXPECT_GT(ctx->mcp_sessions.lock()->at("almost"), now);
}

TEST_F(McpCtx, AFullTableDropsTheLeastRecentlyUsedSession) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto t = ctx->mcp_sessions.lock();
    for (size_t i = 0; i < http_api::kMcpSessionCap; ++i) (*t)[fmt::format("s-{}", i)] = now - 1s * (1000 - i);
    (*t)["s-7"] = now - 1500s;  // the oldest, not yet expired
  }
  // Using s-0 makes it recent; s-7 stays the oldest.
  EXPECT_EQ(http_api::mcp_handle_one(*ctx, session_headers("s-0"), Json{{"id", 1}, {"method", "ping"}}).status, 200);
  const std::string fresh = open_session();
  auto t = ctx->mcp_sessions.lock();
  EXPECT_EQ(t->size(), http_api::kMcpSessionCap);
  EXPECT_FALSE(t->contains("s-7"));
  EXPECT_TRUE(t->contains("s-0"));
  EXPECT_TRUE(t->contains(fresh));
}

TEST_F(McpCtx, SessionHeaderMustBeReadable) {
  const std::string sid = open_session();
  for (std::string bad : {sid + "\x01", sid + "\xc3\xa4", std::string("\x7f")}) {
    auto o = http_api::mcp_handle_one(*ctx, session_headers(bad), Json{{"id", 1}, {"method", "ping"}});
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(http_api::mcp_delete(*ctx, session_headers(bad)).status, 400);
  }
  EXPECT_EQ(http_api::mcp_handle_one(*ctx, session_headers(""), Json{{"id", 1}, {"method", "ping"}}).status, 404);
  EXPECT_EQ(http_api::mcp_handle_one(*ctx, session_headers(sid), Json{{"id", 1}, {"method", "ping"}}).status, 200);
}

TEST_F(McpCtx, BatchesRunInOrderAndKeepTheLastSession) {
  auto res = http_api::mcp_endpoint(*ctx, {}, Json::array({Json{{"id", 1}, {"method", "initialize"}},
                                                           Json{{"id", 2}, {"method", "initialize"}},
                                                           Json{{"method", "notifications/initialized"}},
                                                           Json{{"id", 3}, {"result", Json::object()}},
                                                           Json{{"id", 4}, {"method", "nope"}}}));
  EXPECT_EQ(res.status, 200);
  auto body = Json::parse(res.body);
  // The notification and the client's answer add no reply.
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0]["id"], 1);
  EXPECT_EQ(body[1]["id"], 2);
  EXPECT_EQ(body[2]["id"], 4);
  EXPECT_EQ(body[2]["error"]["code"], -32601);
  auto sid = res.headers.get("mcp-session-id");
  ASSERT_TRUE(sid);
  {
    auto t = ctx->mcp_sessions.lock();
    EXPECT_EQ(t->size(), 2u);
    EXPECT_TRUE(t->contains(std::string(*sid)));
  }

  // A batch of nothing but notifications is accepted with an empty body.
  auto quiet = http_api::mcp_endpoint(*ctx, {}, Json::array({Json{{"method", "notifications/x"}}, Json(42)}));
  EXPECT_EQ(quiet.status, 202);
  EXPECT_EQ(quiet.body, "");
  EXPECT_FALSE(quiet.headers.has("mcp-session-id"));
}

TEST_F(McpCtx, ABatchWithoutALiveSessionIsRefusedWhole) {
  const Json batch = Json::array({Json{{"id", 1}, {"method", "initialize"}},
                                  Json{{"id", 2}, {"method", "tools/call"}, {"params", {{"name", "say_ok"}}}},
                                  Json{{"id", 3}, {"method", "nope"}}});
  struct Case {
    std::string what;
    net::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no session header", {}, 400},
      {"an unknown session", session_headers("mcp-0-0-0"), 404},
  };
  for (const auto& c : cases) {
    auto res = http_api::mcp_endpoint(*ctx, c.headers, batch);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, "") << c.what;
    EXPECT_FALSE(res.headers.has("mcp-session-id")) << c.what;
  }
  // Nothing in it ran: no session was opened and no tool was called.
  EXPECT_TRUE(ctx->mcp_sessions.lock()->empty());
  EXPECT_TRUE(audited("tool.invoke").empty());

  auto live = http_api::mcp_endpoint(*ctx, session_headers(open_session()), Json::array({batch[1], batch[2]}));
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(Json::parse(live.body).size(), 2u);
}

// One POST cannot hold the endpoint for long: 200 calls run at most 100 and start none after the
// time limit; every refused request gets its own error, a refused notification none.
TEST_F(McpCtx, BatchesAreBoundedInLengthAndTime) {
  const auto headers = session_headers(open_session());
  Json batch = Json::array();
  for (int i = 1; i <= 200; ++i) {
    batch.push_back(Json{{"id", i}, {"method", "tools/call"}, {"params", {{"name", "say_ok"}}}});
  }
  batch.push_back(Json{{"method", "notifications/late"}});

  const auto t0 = std::chrono::steady_clock::now();
  auto res = http_api::mcp_endpoint(*ctx, headers, batch);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The calls under way at the limit end first; in a sanitizer build they take longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(took, http_api::kMcpBatchTime + 20s);
#else
  EXPECT_LT(took, http_api::kMcpBatchTime + 5s);
#endif
  ASSERT_EQ(res.status, 200);
  const Json replies = Json::parse(res.body);
  ASSERT_EQ(replies.size(), 200u);
  size_t ran = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i]["id"], i + 1);
    if (i >= http_api::kMcpBatchMax) {
      EXPECT_EQ(replies[i]["error"], (Json{{"code", -32600}, {"message", "batch too long: at most 100 messages per request"}}));
    } else if (replies[i].contains("result")) {
      ++ran;
    } else {
      EXPECT_EQ(replies[i]["error"]["code"], -32000) << replies[i];
    }
  }
  EXPECT_GT(ran, 0u);
  EXPECT_LE(audited("tool.invoke").size(), http_api::kMcpBatchMax);

  // With the time used up after the first call, the rest are refused unrun.
  http_api::McpBatchLimits tight;
  tight.max_time = 1ms;
  auto late = http_api::mcp_endpoint(*ctx, headers,
                                     Json::array({batch[0], batch[1], Json{{"method", "tools/call"}, {"params", {{"name", "say_ok"}}}}}),
                                     {}, tight);
  const Json three = Json::parse(late.body);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(three[0].contains("result")) << three[0];
  const Json refused{{"code", -32000}, {"message", "batch time limit of 1 ms reached: not run"}};
  EXPECT_EQ(three[1]["error"], refused);
  EXPECT_EQ(three[2]["error"], refused);
  EXPECT_EQ(three[2]["id"], nullptr);
}

TEST_F(McpCtx, ToolsListOffersWhatAChatTurnWouldOffer) {
  const std::string sid = open_session();
  auto o = http_api::mcp_handle_one(*ctx, session_headers(sid), Json{{"id", 1}, {"method", "tools/list"}});
  ASSERT_TRUE(o.reply);
  std::vector<std::string> names;
  for (const auto& t : (*o.reply)["result"]["tools"]) names.push_back(t["name"]);
  // In list order, every kind, without the paused tool and the switched-off desktop tool.
  EXPECT_EQ(names, (std::vector<std::string>{"add_numbers", "say_ok", "echo_params", "fail_always", "read_notes",
                                             "write_note", "remote_tool", "mcp_tool"}));
  EXPECT_EQ((*o.reply)["result"]["tools"][0],
            (Json{{"description", "Adds a and b."},
                  {"inputSchema", object_schema({{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}})},
                  {"name", "add_numbers"}}));
  EXPECT_FALSE((*o.reply)["result"].contains("nextCursor"));
  EXPECT_EQ((*o.reply)["result"]["tools"][1]["inputSchema"], object_schema());
  EXPECT_EQ((*o.reply)["result"]["tools"][2]["inputSchema"],
            (Json{{"additionalProperties", true}, {"properties", Json::object()}, {"type", "object"}}));

  // Switching the desktop tool on offers it.
  ctx->config.lock()->tool_screen = true;
  o = http_api::mcp_handle_one(*ctx, session_headers(sid), Json{{"method", "tools/list"}});
  EXPECT_EQ((*o.reply)["id"], nullptr);
  EXPECT_EQ((*o.reply)["result"]["tools"].size(), 9u);
}

TEST_F(McpCtx, ToolsCallOutcomes) {
  const std::string sid = open_session();
  auto text_result = [](std::string text, bool is_error) {
    return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", is_error}};
  };
  struct Case {
    Json params;
    Json want;  // "result" or "error" member of the reply
  };
  const Case cases[] = {
      {Json{{"name", "say_ok"}}, Json{{"result", text_result("\"ok\"", false)}}},
      {Json{{"name", "add_numbers"}, {"arguments", {{"a", 40}, {"b", 2}}}}, Json{{"result", text_result("42", false)}}},
      {Json{{"name", "echo_params"}}, Json{{"result", text_result("{}", false)}}},
      {Json{{"name", "echo_params"}, {"arguments", {{"z", "\"q\""}}}},
       Json{{"result", text_result("{\"z\":\"\\\"q\\\"\"}", false)}}},
      {Json{{"name", "fail_always"}}, Json{{"result", text_result("脚本执行失败: broken on purpose", true)}}},
      {Json{{"name", "nope"}}, Json{{"error", {{"code", -32602}, {"message", "tool not found"}}}}},
      {Json{{"name", "SAY_OK"}}, Json{{"error", {{"code", -32602}, {"message", "tool not found"}}}}},
      {Json{{"name", 5}}, Json{{"error", {{"code", -32602}, {"message", "tool not found"}}}}},
      {Json::object(), Json{{"error", {{"code", -32602}, {"message", "tool not found"}}}}},
      {Json{{"name", "paused_tool"}}, Json{{"error", {{"code", -32000}, {"message", "tool is paused"}}}}},
      {Json{{"name", "screen"}}, Json{{"error", {{"code", -32000}, {"message", "tool is switched off in settings"}}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto o = http_api::mcp_handle_one(*ctx, session_headers(sid),
                                      Json{{"id", ++n}, {"method", "tools/call"}, {"params", c.params}});
    EXPECT_EQ(o.status, 200);
    ASSERT_TRUE(o.reply);
    Json want = c.want;
    want["id"] = n;
    want["jsonrpc"] = "2.0";
    EXPECT_EQ(*o.reply, want) << c.params;
  }
  // Calls are audited with the endpoint's actor.
  auto invoked = audited("tool.invoke");
  ASSERT_FALSE(invoked.empty());
  for (const auto& e : invoked) EXPECT_EQ(e.actor, "mcp-client");
  // The switched-off tool did not run.
  for (const auto& e : invoked) EXPECT_NE(e.target, "screen");
}

TEST(McpSessionId, DistinctAcrossThreads) {
  std::vector<std::future<std::vector<std::string>>> parts;
  for (int t = 0; t < 4; ++t)
    parts.push_back(std::async(std::launch::async, [] {
      std::vector<std::string> ids;
      for (int i = 0; i < 500; ++i) ids.push_back(http_api::gen_mcp_session_id());
      return ids;
    }));
  std::set<std::string> all;
  for (auto& p : parts)
    for (auto& id : p.get()) {
      EXPECT_TRUE(testsupport::full_match(id, kSessionIdForm)) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), 2000u);
  // The second number is this process's id.
  const std::string id = http_api::gen_mcp_session_id();
  EXPECT_NE(id.find(fmt::format("-{:x}-", ::getpid())), std::string::npos) << id;
}

// ---- Over HTTP ---------------------------------------------------------------------------------

namespace {

struct McpHttp : McpCtx {
  net::Server server{http_api::build_router(ctx)};
  std::string url;

  void SetUp() override {
    auto port = server.start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error();
    url = server.base_url() + "/mcp";
  }
  void TearDown() override { server.stop(); }

  testsupport::CurlResult post(const std::string& body, std::vector<std::string> extra = {},
                               const std::string& content_type = "application/json") {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", body};
    if (std::find(extra.begin(), extra.end(), "--no-key") == extra.end()) {
      args.push_back("-H");
      args.push_back(std::string("Authorization: Bearer ") + kKey);
    } else {
      extra.erase(std::find(extra.begin(), extra.end(), "--no-key"));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::curl(url, args);
  }

  std::string http_session() {
    auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["result"]["protocolVersion"], "2024-11-05");
    EXPECT_TRUE(testsupport::full_match(r.headers["mcp-session-id"], kSessionIdForm)) << r.headers["mcp-session-id"];
    return r.headers["mcp-session-id"];
  }

  std::string call_text(const std::string& sid, const std::string& tool, bool* is_error = nullptr) {
    auto r = post(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}, {"params", {{"name", tool}}}}.dump(),
                  {"-H", "Mcp-Session-Id: " + sid});
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = Json::parse(r.body, nullptr, false);
    if (is_error) *is_error = body["result"]["isError"].get<bool>();
    return body["result"]["content"][0]["text"].get<std::string>();
  }
};

}  // namespace

TEST_F(McpHttp, StatusCodesOfTheErrorTable) {
  const std::string sid = http_session();
  const std::string with_sid = "Mcp-Session-Id: " + sid;
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> extra;
    int status;
    std::string want;  // exact body ("" for an empty one)
  };
  const Case cases[] = {
      {"empty batch", "[]", {}, 202, ""},
      {"batch of a notification", R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", {}, 202, ""},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, 202, ""},
      {"notification with id", R"({"id":1,"method":"notifications/initialized"})", {}, 202, ""},
      {"unknown notification", R"({"method":"foo"})", {}, 202, ""},
      {"not an object", "42", {}, 202, ""},
      {"initialize without id", R"({"method":"initialize"})", {}, 202, ""},
      {"no method", R"({"id":1})", {}, 400,
       R"({"error":{"code":-32600,"message":"missing method"},"id":1,"jsonrpc":"2.0"})"},
      {"method not text", R"({"id":1,"method":5})", {}, 400,
       R"({"error":{"code":-32600,"message":"missing method"},"id":1,"jsonrpc":"2.0"})"},
      {"unknown method", R"({"id":1,"method":"foo"})", {}, 200,
       R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})"},
      {"method case", R"({"id":"a","method":"Ping"})", {}, 200,
       R"({"error":{"code":-32601,"message":"method not found"},"id":"a","jsonrpc":"2.0"})"},
      {"no session header", R"({"id":1,"method":"tools/list"})", {}, 400, ""},
      {"unknown session", R"({"id":1,"method":"tools/list"})", {"-H", "Mcp-Session-Id: mcp-0-0-0"}, 404, ""},
      {"ping without id", R"({"method":"ping"})", {"-H", with_sid}, 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"tool not found", R"({"id":2,"method":"tools/call","params":{"name":"nope"}})", {"-H", with_sid}, 200,
       R"({"error":{"code":-32602,"message":"tool not found"},"id":2,"jsonrpc":"2.0"})"},
      {"tool paused", R"({"id":3,"method":"tools/call","params":{"name":"paused_tool"}})", {"-H", with_sid}, 200,
       R"({"error":{"code":-32000,"message":"tool is paused"},"id":3,"jsonrpc":"2.0"})"},
      {"tool switched off", R"({"id":4,"method":"tools/call","params":{"name":"screen"}})", {"-H", with_sid}, 200,
       R"({"error":{"code":-32000,"message":"tool is switched off in settings"},"id":4,"jsonrpc":"2.0"})"},
      {"string result", R"({"id":5,"method":"tools/call","params":{"name":"say_ok"}})", {"-H", with_sid}, 200,
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"\"ok\"","type":"text"}],"isError":false}})"},
      {"key in the query", "[]", {"--no-key", "--url-query", std::string("key=") + kKey}, 202, ""},
      {"a client's answer", R"({"jsonrpc":"2.0","id":1,"result":{}})", {}, 202, ""},
      {"a client's error answer", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})", {}, 202, ""},
      {"batch without the session header", R"([{"id":1,"method":"tools/list"}])", {}, 400, ""},
      {"batch with an unknown session", R"([{"id":1,"method":"ping"},{"method":"notifications/x"}])",
       {"-H", "Mcp-Session-Id: mcp-0-0-0"}, 404, ""},
      {"unserved protocol version", R"({"id":1,"method":"ping"})", {"-H", with_sid, "-H", "MCP-Protocol-Version: 2099-01-01"},
       400,
       R"j({"error":{"code":-32600,"message":"Bad Request: Unsupported protocol version (supported versions: 2024-11-05, 2025-03-26, 2025-06-18)"},"id":null,"jsonrpc":"2.0"})j"},
      {"served protocol version", R"({"id":1,"method":"ping"})", {"-H", with_sid, "-H", "MCP-Protocol-Version: 2025-03-26"},
       200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"malformed JSON", R"({"id":1,)", {}, 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << r.err;
    EXPECT_EQ(r.body, c.want) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
    }
    EXPECT_FALSE(r.headers.contains("mcp-session-id")) << c.name;
    EXPECT_FALSE(r.headers.contains("access-control-allow-origin")) << c.name;
  }
}

TEST_F(McpHttp, BodyRejectionsMethodsAndDelete) {
  // A wrong content type and a body over the limit keep short plain-text reasons; JSON that
  // does not parse is a JSON-RPC parse error (in the table above).
  auto wrong_type = post("[]", {}, "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  EXPECT_TRUE(wrong_type.headers["content-type"].starts_with("text/plain"));
  // A body nested 80,000 levels deep is refused like any unreadable body; the server carries on.
  const auto deep = dir.path() / "deep.json";
  {
    std::ofstream f(deep, std::ios::binary);
    f << std::string(80000, '[') << std::string(80000, ']');
  }
  auto too_deep = post("@" + deep.string());
  EXPECT_EQ(too_deep.status, 400);
  EXPECT_NE(too_deep.body.find("-32700"), std::string::npos) << too_deep.body;
  const auto big = dir.path() / "big.json";
  {
    std::ofstream f(big, std::ios::binary);
    f << '"' << std::string(net::kDefaultBodyLimit, 'x') << '"';
  }
  auto too_large = post("@" + big.string());
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");

  // Only POST and DELETE.
  auto auth = std::string("Authorization: Bearer ") + kKey;
  for (const char* method : {"GET", "PUT", "PATCH"}) {
    auto r = testsupport::curl(url, {"-X", method, "-H", auth});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers["allow"], "POST,DELETE") << method;
  }

  const std::string sid = http_session();
  auto del = [&](std::vector<std::string> headers) {
    std::vector<std::string> args = {"-X", "DELETE", "-H", auth};
    args.insert(args.end(), headers.begin(), headers.end());
    return testsupport::curl(url, args);
  };
  auto first = del({"-H", "Mcp-Session-Id: " + sid});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(del({"-H", "Mcp-Session-Id: " + sid}).status, 404);
  EXPECT_EQ(del({}).status, 400);
  const std::string other = http_session();
  auto unserved = del({"-H", "Mcp-Session-Id: " + other, "-H", "MCP-Protocol-Version: 1.0"});
  EXPECT_EQ(unserved.status, 400);
  EXPECT_EQ(Json::parse(unserved.body)["error"]["code"], -32600);
  EXPECT_EQ(del({"-H", "Mcp-Session-Id: " + other, "-H", "MCP-Protocol-Version: 2025-06-18"}).status, 200);
  // The handshake itself is not held to a version header.
  auto hello = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", {"-H", "MCP-Protocol-Version: 1.0"});
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(Json::parse(hello.body)["result"]["protocolVersion"], "2025-06-18");
  // The ended session is gone for requests too.
  EXPECT_EQ(post(R"({"id":1,"method":"ping"})", {"-H", "Mcp-Session-Id: " + sid}).status, 404);
}

TEST_F(McpHttp, NeverWithoutTheClientKey) {
  const std::string invalid_key =
      R"({"error":{"code":"invalid_api_key","message":"无效的 API Key（QAV Client Key）","type":"invalid_request_error"}})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no key", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "[]"}},
      {"wrong key", {"-X", "POST", "-H", "Authorization: Bearer qav_wrong", "--data-binary", "[]"}},
      {"lower-case scheme", {"-X", "DELETE", "-H", std::string("Authorization: bearer ") + kKey}},
      {"GET without key", {}},
      // Refused by the gate before the body is looked at.
      {"not JSON without key", {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", "x"}},
  };
  for (const auto& c : cases) {
    auto r = testsupport::curl(url, c.args);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, invalid_key) << c.name;
    EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << c.name;
  }
  // Paths without a route are behind the gate as well.
  EXPECT_EQ(testsupport::curl(server.base_url() + "/elsewhere").status, 401);

  // Refusals of one peer within a second are counted together: the first is recorded at once,
  // the rest once the second has passed.
  auto refused = [&] {
    uint64_t n = 0;
    for (const auto& e : audited("http.auth_failed")) n += e.detail.value("count", uint64_t{1});
    return n;
  };
  for (int i = 0; i < 1500 && refused() < std::size(cases) + 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refused(), std::size(cases) + 1);
  auto failed = audited("http.auth_failed");
  EXPECT_EQ(failed[0].actor, "agent:unknown");
  EXPECT_EQ(failed[0].target, "/mcp");
  EXPECT_EQ(failed[0].detail, (Json{{"reason", "client_key"}}));
  EXPECT_FALSE(failed[0].ok);
  EXPECT_EQ(failed.back().target, "/elsewhere");
  EXPECT_TRUE(ctx->mcp_sessions.lock()->empty());

  // The key is read for every request: without one configured, the API is closed.
  ctx->config.lock()->client_key = "";
  auto closed = post("[]");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, R"({"error":"QAV 尚未配置 Client Key，远程访问已禁用"})");
  EXPECT_EQ(refused(), std::size(cases) + 1);  // not audited
  ctx->config.lock()->client_key = "qav_new";
  EXPECT_EQ(post("[]").status, 401);
  EXPECT_EQ(post("[]", {"--no-key", "-H", "Authorization: Bearer qav_new"}).status, 202);
}

TEST_F(McpHttp, ApprovalPolicyAppliesToToolCalls) {
  const std::string sid = http_session();
  bool is_error = false;

  // "auto" passes the read-only built-in tools without asking and asks for the rest, a user
  // tool named like a reader included; with no window open nothing can answer, so the call is
  // refused at once and the tool does not run.
  ctx->tools.lock()->push_back(registry::ToolDef{"builtin.read_file", "read_file", "Reads a file.", Json::object(),
                                                 kind::Builtin{"read_file"}, "system", "t", true});
  registry::set_builtin_handler(*ctx, "read_file",
                                [](state::Ctx&, const Json&, const std::string&, const std::optional<std::string>&,
                                   std::stop_token) -> Result<Json> { return Json("file text"); });
  ctx->config.lock()->tool_approval = "auto";
  EXPECT_EQ(call_text(sid, "read_file", &is_error), "\"file text\"");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(call_text(sid, "read_notes", &is_error),
            "No window is open to approve the tool call `read_notes`; auto-rejected");
  EXPECT_TRUE(is_error);

  // "ask" asks for everything.
  ctx->config.lock()->tool_approval = "ask";
  EXPECT_EQ(call_text(sid, "read_file", &is_error),
            "No window is open to approve the tool call `read_file`; auto-rejected");
  EXPECT_TRUE(is_error);
  auto rejected = audited("tool.rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].actor, "mcp-client");
  for (const auto& e : audited("tool.invoke")) EXPECT_EQ(e.target, "read_file");
  EXPECT_EQ(audited("tool.invoke").size(), 1u);

  // With a window: the request is announced and waits; a yes from the window runs the tool.
  std::mutex mu;
  std::vector<Json> announced;
  auto window = ctx->events.subscribe_all([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(mu);
    if (name == "tool-approval") announced.push_back(payload);
  });
  auto call = std::async(std::launch::async, [&] { return call_text(sid, "write_note", &is_error); });
  std::string approval_id;
  for (int i = 0; i < 1000 && approval_id.empty(); ++i) {
    {
      auto map = ctx->approvals.lock();
      if (!map->empty()) {
        EXPECT_EQ(map->begin()->second.tool, "write_note");
        approval_id = map->begin()->first;
      }
    }
    if (approval_id.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(approval_id.empty()) << "no approval was raised";
  ASSERT_TRUE(agent::answer_approval(*ctx, approval_id, true, "local-app"));
  EXPECT_EQ(call.get(), "\"written\"");
  EXPECT_FALSE(is_error);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], (Json{{"id", approval_id}, {"params", Json::object()}, {"tool", "write_note"}}));
  }
  auto requested = audited("tool.approval_request");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].actor, "mcp-client");
  auto approved = audited("tool.approved");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].detail, (Json{{"answered_by", "local-app"}}));
  EXPECT_EQ(audited("tool.invoke").back().target, "write_note");
}

TEST_F(McpHttp, AnotherQavCallsTheseToolsAtOnceThroughTheEndpoint) {
  // A second instance, with its own data directory, is a client of this one.
  qav_test::TempDir other_dir;
  auto other = state::Ctx::load_from(other_dir.path());
  auto connected = commands::mcp_connect(*other, url + "?key=" + kKey);
  ASSERT_TRUE(connected) << connected.error();
  const std::string id = (*connected)["id"];
  EXPECT_EQ((*connected)["server"]["name"], "QAV");
  EXPECT_EQ(commands::mcp_import(*other, id), Result<Json>(Json{{"imported", 8}, {"skipped", 0}, {"total", 8}}));
  std::string add_id;
  for (const auto& t : other->tools.get())
    if (t.name == "add_numbers") add_id = t.id;
  ASSERT_FALSE(add_id.empty());

  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return registry::invoke(*other, add_id, Json{{"a", i}, {"b", 100}}, "ai-self");
    }));
  for (int i = 0; i < 6; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["text"], std::to_string(100 + i));
  }
  EXPECT_EQ(audited("tool.invoke").size(), 6u);
}

// ---- The official MCP client -------------------------------------------------------------------

TEST_F(McpHttp, OfficialClientConnectsListsCallsAndEnds) {
  if (auto why = testsupport::node_mcp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::filesystem::path node_dir = testsupport::node_dir();

  auto r = testsupport::run_process({"node", (node_dir / "mcp_client_check.mjs").string(), url, kKey}, {},
                                    std::chrono::seconds(60), node_dir.string());
  std::cout << r.out;  // the client's summary
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  auto summary = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << r.out;

  // Without the key the client cannot even connect.
  EXPECT_EQ(summary["unauthorized"]["connected"], false);
  EXPECT_EQ(summary["unauthorized"]["status"], 401);

  EXPECT_EQ(summary["server"], (Json{{"name", "QAV"}, {"version", "0.6.22"}}));
  EXPECT_TRUE(testsupport::full_match(summary["sessionId"].get<std::string>(), kSessionIdForm)) << summary["sessionId"];
  std::vector<std::string> names = summary["tools"];
  EXPECT_EQ(names, (std::vector<std::string>{"add_numbers", "say_ok", "echo_params", "fail_always", "read_notes",
                                             "write_note", "remote_tool", "mcp_tool"}));
  EXPECT_EQ(summary["call"], (Json{{"content", {{{"text", "42"}, {"type", "text"}}}}, {"isError", false}}));
  EXPECT_EQ(summary["failedCall"]["isError"], true);
  EXPECT_EQ(summary["failedCall"]["content"][0]["text"], "脚本执行失败: broken on purpose");
  EXPECT_EQ(summary["parallel"], (Json{"101", "102", "103", "104", "105", "106"}));
  // It states the negotiated version on its requests after the handshake, and that version is served.
  EXPECT_EQ(summary["protocolVersion"], "2025-06-18");
  EXPECT_EQ(summary["terminated"], true);

  // The session it opened is gone; the call ran as the MCP client.
  EXPECT_TRUE(ctx->mcp_sessions.lock()->empty());
  auto invoked = audited("tool.invoke");
  ASSERT_EQ(invoked.size(), 8u);
  EXPECT_EQ(invoked[0].target, "add_numbers");
  EXPECT_EQ(invoked[0].actor, "mcp-client");
}
