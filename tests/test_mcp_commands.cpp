// The MCP management commands: against a real MCP server (the official SDK, in JSON and in SSE
// answer mode) from connect to remove, and against a loopback fake for the edge cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audit/audit.hpp"
#include "commands/mcp.hpp"
#include "fakes/fake_server.hpp"
#include "mcp/client.hpp"
#include "mcp/server_store.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "events/bus.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "support/node_mcp.hpp"
#include "support/process.hpp"
#include "support/regex.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "worker/bridge.hpp"

using util::json::Json;
namespace kind = registry::kind;

namespace {

// A context in its own data directory, and what the commands left in it.
struct McpCommands : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  std::vector<audit::AuditEntry> audit(std::string_view prefix = "mcp.") {
    ctx->flush_deferred();
    std::vector<audit::AuditEntry> out;
    for (auto& e : state::peek_json<std::vector<audit::AuditEntry>>(dir.path() / "audit.json").value_or(std::vector<audit::AuditEntry>{}))
      if (e.action.starts_with(prefix)) out.push_back(std::move(e));
    return out;
  }
  std::vector<registry::ToolDef> mcp_tools() {
    std::vector<registry::ToolDef> out;
    for (const auto& t : ctx->tools.get())
      if (std::holds_alternative<kind::Mcp>(t.kind)) out.push_back(t);
    return out;
  }
  std::optional<registry::ToolDef> tool(std::string_view name) {
    for (const auto& t : ctx->tools.get())
      if (t.name == name) return t;
    return std::nullopt;
  }
  std::vector<mcp::McpServer> stored_servers() {
    return state::peek_json<std::vector<mcp::McpServer>>(dir.path() / "mcp_servers.json").value_or(std::vector<mcp::McpServer>{});
  }
  std::vector<registry::ToolDef> stored_tools() {
    return state::peek_json<std::vector<registry::ToolDef>>(dir.path() / "tools.json").value_or(std::vector<registry::ToolDef>{});
  }
  Result<Json> run(std::string_view name, Json params = Json::object()) {
    auto t = tool(name);
    if (!t) return fail("no tool {}", name);
    return registry::invoke(*ctx, t->id, std::move(params), "ai-self");
  }
};

// A loopback MCP endpoint at "/mcp" with scripted tool pages. A hook may run before a listing is
// answered (to change the context while an import waits for the server). With `check_sessions`,
// requests must name the session of the last handshake; others get `lost_status` and
// `lost_body`, as from a server that restarted. "tools/call" answers "<session>:<tool>".
struct FakeMcp {
  fakes::FakeServer server;
  std::mutex mu;
  std::vector<Json> pages;  // "tools" arrays; a null page answers 500
  std::function<void()> on_list;
  int init_status = 200;
  bool check_sessions = false;
  bool forget_at_once = false;  // every session is lost as soon as it is made
  int generation = 0;           // a restart: sessions of earlier generations are unknown
  int lost_status = 404;
  std::string lost_body = "Session not found";

  FakeMcp() {
    server.on("POST", "/mcp", [this](net::ServerRequest& req) {
      const Json body = Json::parse(req.body);
      const std::string method = body["method"];
      const Json id = body.value("id", Json());
      std::lock_guard lock(mu);
      const std::string current = generation == 0 ? "fake-session" : fmt::format("fake-session-{}", generation);
      if (method == "initialize") {
        if (init_status != 200) return net::ServerResponse::text(std::string("no MCP here"), init_status);
        auto r = net::ServerResponse::json(
            Json{{"id", id}, {"result", {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "Fake"}, {"version", "0.1"}}}}}});
        r.headers.set("Mcp-Session-Id", current);
        if (forget_at_once) ++generation;
        return r;
      }
      if (method == "notifications/initialized") return net::ServerResponse::empty(202);
      if (check_sessions && req.headers.value("mcp-session-id") != current)
        return net::ServerResponse::text(lost_body, lost_status);
      if (method == "tools/list") {
        if (on_list) on_list();
        const Json params = body["params"];
        size_t page = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>()) : 0;
        if (page >= pages.size() || pages[page].is_null()) return net::ServerResponse::text(std::string("page failed"), 500);
        Json result = {{"tools", pages[page]}};
        if (page + 1 < pages.size()) result["nextCursor"] = std::to_string(page + 1);
        return net::ServerResponse::json(Json{{"id", id}, {"result", result}});
      }
      if (method == "tools/call") {
        const std::string text = current + ":" + body["params"]["name"].get<std::string>();
        return net::ServerResponse::json(Json{{"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
      }
      return net::ServerResponse::json(Json{{"id", id}, {"error", {{"code", -32601}, {"message", "unknown"}}}});
    });
    server.on("DELETE", "/mcp", [](net::ServerRequest&) { return net::ServerResponse::empty(200); });
    server.start();
  }
  std::string url() const { return server.base_url() + "/mcp"; }
  void restart() {
    std::lock_guard lock(mu);
    ++generation;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method == "POST" ? r.json()["method"].get<std::string>() : r.method);
    return out;
  }
};

Json tool_entry(std::string name, Json schema = Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}},
                std::string description = "d") {
  Json t = {{"name", std::move(name)}, {"description", std::move(description)}};
  if (!schema.is_discarded()) t["inputSchema"] = std::move(schema);
  return t;
}

}  // namespace

// ---- against the real server -------------------------------------------------------------------

class McpRealServer : public McpCommands, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (auto why = testsupport::node_mcp_unavailable(); !why.empty()) GTEST_SKIP() << why;
    node = std::make_unique<testsupport::NodeMcpServer>(testsupport::NodeMcpOptions{.json = GetParam()});
    ASSERT_NE(node->port(), 0) << node->error();
  }
  std::unique_ptr<testsupport::NodeMcpServer> node;
};

TEST_P(McpRealServer, ConnectImportCallToggleRemove) {
  const std::string url = node->url("/mcp");
  auto connected = commands::mcp_connect(*ctx, "  " + url + "// ");
  ASSERT_TRUE(connected) << connected.error();
  const std::string id = (*connected)["id"];
  EXPECT_TRUE(testsupport::full_match(id, "mcp-[0-9a-f]{32}")) << id;
  const Json server = (*connected)["server"];
  EXPECT_EQ(server["id"], id);
  EXPECT_EQ(server["url"], url);
  EXPECT_EQ(server["name"], "node-mcp-test");
  EXPECT_EQ(server["version"], "1.2.3");
  EXPECT_EQ(server["protocol"], "2025-03-26");
  EXPECT_FALSE(server["session"].get<std::string>().empty());
  EXPECT_EQ(server["transport"], "http");
  EXPECT_EQ(server["enabled"], true);
  EXPECT_EQ(commands::mcp_list(*ctx), Result<Json>(Json{{"servers", {server}}}));
  ASSERT_EQ(stored_servers().size(), 1u);
  EXPECT_EQ(stored_servers()[0].session, server["session"]);

  // Every tool is imported, the one without arguments too; a second import finds the names taken.
  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(Json{{"imported", 3}, {"skipped", 0}, {"total", 3}}));
  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(Json{{"imported", 0}, {"skipped", 3}, {"total", 3}}));
  ASSERT_EQ(mcp_tools().size(), 3u);
  auto add = tool("add");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->description, "Adds two numbers（MCP · node-mcp-test）");
  EXPECT_EQ(add->parameters["properties"]["a"]["type"], "number");
  EXPECT_EQ(add->created_by, "mcp");
  EXPECT_EQ(std::get<kind::Mcp>(add->kind).server_id, id);
  EXPECT_EQ(std::get<kind::Mcp>(add->kind).tool, "add");
  EXPECT_EQ(tool("ping")->description, "（MCP · node-mcp-test）");
  EXPECT_EQ(stored_tools().size(), ctx->tools.get().size());

  auto sum = run("add", Json{{"a", 2}, {"b", 40}});
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ((*sum)["text"], "42");
  EXPECT_EQ((*sum)["raw"]["content"][0]["text"], "42");
  auto pong = run("ping");
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ((*pong)["text"], "pong");
  EXPECT_EQ(run("fail", Json{{"reason", "out of cheese"}}), Result<Json>(fail("out of cheese")));

  // A paused server's tools are refused; enabling brings them back.
  EXPECT_EQ(commands::mcp_toggle(*ctx, id, false), Result<Json>(Json{{"enabled", false}, {"id", id}}));
  EXPECT_EQ(run("add", Json{{"a", 1}, {"b", 1}}),
            Result<Json>(fail("MCP server `node-mcp-test` is paused; enable it on the Tools page first")));
  EXPECT_FALSE(stored_servers().at(0).enabled);
  ASSERT_TRUE(commands::mcp_toggle(*ctx, id, true));
  EXPECT_TRUE(run("add", Json{{"a", 1}, {"b", 1}}));

  EXPECT_EQ(commands::mcp_remove(*ctx, id), Result<Json>(Json{{"removed", id}}));
  EXPECT_TRUE(mcp_tools().empty());
  EXPECT_TRUE(stored_servers().empty());
  for (const auto& t : stored_tools()) EXPECT_FALSE(std::holds_alternative<kind::Mcp>(t.kind)) << t.name;
  EXPECT_EQ(commands::mcp_remove(*ctx, id), Result<Json>(fail("MCP 服务器不存在")));

  auto a = audit();
  std::vector<std::string> actions;
  for (const auto& e : a) {
    actions.push_back(e.action);
    EXPECT_EQ(e.actor, "local-app");
    EXPECT_TRUE(e.ok);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"mcp.connect", "mcp.import", "mcp.import", "mcp.disable", "mcp.enable",
                                               "mcp.remove"}));
  EXPECT_EQ(a[0].target, "node-mcp-test");
  EXPECT_EQ(a[0].detail, (Json{{"url", url}}));
  EXPECT_EQ(a[2].detail, (Json{{"imported", 0}, {"skipped", 3}}));
  EXPECT_EQ(a[3].detail, (Json{{"enabled", false}}));
  EXPECT_EQ(a[5].target, id);
  EXPECT_EQ(a[5].detail, Json::object());
}

TEST_P(McpRealServer, ReconnectingKeepsImportedToolsWorking) {
  const std::string url = node->url("/mcp");
  auto first = commands::mcp_connect(*ctx, url);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(commands::mcp_import(*ctx, (*first)["id"].get<std::string>()));
  auto second = commands::mcp_connect(*ctx, url + "/");
  ASSERT_TRUE(second) << second.error();
  const std::string id = (*second)["id"];
  EXPECT_NE(id, (*first)["id"]);

  auto list = ctx->mcp_servers.get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, id);
  EXPECT_EQ(list[0].connected_at, (*second)["server"]["connected_at"]);
  for (const auto& t : mcp_tools()) EXPECT_EQ(std::get<kind::Mcp>(t.kind).server_id, id) << t.name;
  for (const auto& t : stored_tools())
    if (auto* k = std::get_if<kind::Mcp>(&t.kind)) {
      EXPECT_EQ(k->server_id, id) << t.name;
    }
  // The tools run on the new record's session.
  auto sum = run("add", Json{{"a", 1}, {"b", 2}});
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ((*sum)["text"], "3");
}

INSTANTIATE_TEST_SUITE_P(Answers, McpRealServer, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Json" : "Sse"; });

// ---- edge cases against a fake -----------------------------------------------------------------

TEST_F(McpCommands, ConnectFailuresChangeNothing) {
  FakeMcp fake;
  fake.init_status = 404;
  EXPECT_EQ(commands::mcp_connect(*ctx, " \t//// "), Result<Json>(fail("请填写 MCP 服务器 URL")));
  EXPECT_EQ(commands::mcp_connect(*ctx, fake.url()), Result<Json>(fail("HTTP 404 Not Found: no MCP here")));
  EXPECT_EQ(fake.server.request_count(), 1u);  // the blank URL made no call
  EXPECT_TRUE(ctx->mcp_servers.get().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp_servers.json"));
  EXPECT_TRUE(audit().empty());
}

TEST_F(McpCommands, ToggleAndRemoveTouchOnlyTheirServer) {
  FakeMcp fake;
  auto a = commands::mcp_connect(*ctx, fake.url());
  ASSERT_TRUE(a) << a.error();
  const std::string id = (*a)["id"];
  EXPECT_EQ((*a)["server"]["session"], "fake-session");
  mcp::McpServer other;
  other.id = "mcp-other";
  other.name = "Other";
  ctx->mcp_servers.lock()->push_back(other);
  ctx->tools.lock()->push_back({"tool-1", "mine", "", Json::object(), kind::Mcp{id, "mine"}, "mcp", "t", true});
  ctx->tools.lock()->push_back({"tool-2", "theirs", "", Json::object(), kind::Mcp{"mcp-other", "x"}, "mcp", "t", true});
  ctx->tools.lock()->push_back({"tool-3", "code", "", Json::object(), kind::Script{"1"}, "ai", "t", true});

  struct Case {
    std::string what;
    Result<Json> got, expected;
  };
  const Case cases[] = {
      {"toggle unknown", commands::mcp_toggle(*ctx, "mcp-none", false), fail("MCP 服务器不存在")},
      {"toggle by name", commands::mcp_toggle(*ctx, "Fake", false), fail("MCP 服务器不存在")},
      {"import unknown", commands::mcp_import(*ctx, "mcp-none"), fail("MCP 服务器不存在")},
      {"remove unknown", commands::mcp_remove(*ctx, "mcp-none"), fail("MCP 服务器不存在")},
      {"toggle to the same value", commands::mcp_toggle(*ctx, id, true), Json{{"enabled", true}, {"id", id}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);  // connect, and the toggle that changed nothing
  EXPECT_EQ(entries[1].action, "mcp.enable");
  EXPECT_EQ(entries[1].target, "Fake");

  fake.server.clear_requests();
  ASSERT_TRUE(commands::mcp_remove(*ctx, id));
  // The server hears that the session is over.
  auto ended = fake.server.requests();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].method, "DELETE");
  EXPECT_EQ(ended[0].path, "/mcp");
  EXPECT_EQ(ended[0].header("mcp-session-id"), "fake-session");
  std::vector<std::string> left;
  for (const auto& t : ctx->tools.get())
    if (!t.is_builtin()) left.push_back(t.name);
  EXPECT_EQ(left, (std::vector<std::string>{"theirs", "code"}));
  ASSERT_EQ(stored_servers().size(), 1u);
  EXPECT_EQ(stored_servers()[0].id, "mcp-other");
}

TEST_F(McpCommands, ImportRegistersWhatRegistrationAccepts) {
  FakeMcp fake;
  ctx->tools.lock()->push_back({"tool-x", "Lookup", "", Json::object(), kind::Script{"1"}, "ai", "t", true});
  fake.pages = {
      Json::array({tool_entry("search"), tool_entry("LOOKUP"), tool_entry("now", Json(nullptr), "")}),
      Json::array({tool_entry("bare", Json::value_t::discarded), tool_entry("odd", Json("schema"))}),
  };
  auto c = commands::mcp_connect(*ctx, fake.url());
  ASSERT_TRUE(c) << c.error();
  const std::string id = (*c)["id"];
  ASSERT_TRUE(commands::mcp_toggle(*ctx, id, false));  // importing does not look at the flag

  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(Json{{"imported", 4}, {"skipped", 1}, {"total", 5}}));
  EXPECT_EQ(tool("now")->description, "（MCP · Fake）");
  const Json open = {{"additionalProperties", true}, {"properties", Json::object()}, {"type", "object"}};
  EXPECT_EQ(tool("now")->parameters, open);
  EXPECT_EQ(tool("odd")->parameters, open);
  EXPECT_EQ(tool("bare")->parameters, (Json{{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(tool("search")->description, "d（MCP · Fake）");
  EXPECT_FALSE(tool("LOOKUP"));
  auto entries = audit("mcp.import");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].detail, (Json{{"imported", 4}, {"skipped", 1}}));
  EXPECT_EQ(run("search", Json{{"q", "x"}}),
            Result<Json>(fail("MCP server `Fake` is paused; enable it on the Tools page first")));

  // A failing second page: nothing from the first one is registered, nothing is audited.
  fake.pages = {Json::array({tool_entry("first")}), Json(nullptr)};
  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(fail("HTTP 500 Internal Server Error: page failed")));
  EXPECT_FALSE(tool("first"));
  EXPECT_EQ(audit("mcp.import").size(), 1u);
}

TEST_F(McpCommands, AnImportThatRacesARemovalLeavesNoTools) {
  FakeMcp fake;
  fake.pages = {Json::array({tool_entry("search"), tool_entry("fetch")})};
  auto c = commands::mcp_connect(*ctx, fake.url());
  ASSERT_TRUE(c) << c.error();
  const std::string id = (*c)["id"];
  // The server is removed while its listing is on the way.
  fake.on_list = [&] { ASSERT_TRUE(commands::mcp_remove(*ctx, id)); };
  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(fail("MCP 服务器不存在")));
  EXPECT_TRUE(mcp_tools().empty());
  for (const auto& t : stored_tools()) EXPECT_FALSE(std::holds_alternative<kind::Mcp>(t.kind)) << t.name;
  EXPECT_TRUE(audit("mcp.import").empty());
}

TEST_F(McpCommands, RemovingAServerThatIsGoneStillWorks) {
  mcp::McpServer gone;
  gone.id = "mcp-gone";
  gone.name = "Gone";
  gone.url = "http://127.0.0.1:1/mcp";
  gone.session = "s-1";
  ctx->mcp_servers.lock()->push_back(gone);
  EXPECT_EQ(commands::mcp_remove(*ctx, "mcp-gone"), Result<Json>(Json{{"removed", "mcp-gone"}}));
  EXPECT_TRUE(ctx->mcp_servers.get().empty());
}

TEST_F(McpCommands, ALostSessionIsRenewedOnceAndStored) {
  FakeMcp fake;
  fake.check_sessions = true;
  fake.pages = {Json::array({tool_entry("search")})};
  auto c = commands::mcp_connect(*ctx, fake.url());
  ASSERT_TRUE(c) << c.error();
  const std::string id = (*c)["id"];
  ASSERT_TRUE(commands::mcp_import(*ctx, id));

  struct Case {
    std::string what;
    int status;
    std::string body;
    bool renews;
  };
  const Case cases[] = {
      {"404 to the stored session", 404, "Session not found", true},
      {"400 naming the session", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})", true},
      {"another 400", 400, "bad arguments", false},
  };
  for (const auto& cs : cases) {
    {
      std::lock_guard lock(fake.mu);
      fake.lost_status = cs.status;
      fake.lost_body = cs.body;
    }
    const std::string before = ctx->mcp_servers.get().at(0).session;
    fake.restart();
    fake.server.clear_requests();
    auto r = run("search", Json{{"q", "x"}});
    const std::string after = ctx->mcp_servers.get().at(0).session;
    if (cs.renews) {
      ASSERT_TRUE(r) << cs.what << ": " << r.error();
      EXPECT_EQ((*r)["text"], after + ":search") << cs.what;
      EXPECT_NE(after, before) << cs.what;
      EXPECT_EQ(stored_servers().at(0).session, after) << cs.what;
      EXPECT_EQ(fake.methods(), (std::vector<std::string>{"tools/call", "initialize", "notifications/initialized", "tools/call"}))
          << cs.what;
    } else {
      ASSERT_FALSE(r) << cs.what;
      EXPECT_EQ(r.error(), "HTTP 400 Bad Request: bad arguments") << cs.what;
      EXPECT_EQ(after, before) << cs.what;
      EXPECT_EQ(fake.methods(), (std::vector<std::string>{"tools/call"})) << cs.what;
    }
  }

  // The listing of an import renews the same way.
  {
    std::lock_guard lock(fake.mu);
    fake.lost_status = 404;
    fake.lost_body = "Session not found";
  }
  fake.restart();
  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(Json{{"imported", 0}, {"skipped", 1}, {"total", 1}}));
  EXPECT_EQ(stored_servers().at(0).session, fmt::format("fake-session-{}", fake.generation));

  // A server that loses every session: renewed once, repeated once, then its answer stands.
  {
    std::lock_guard lock(fake.mu);
    fake.forget_at_once = true;
  }
  fake.restart();
  fake.server.clear_requests();
  auto lost = run("search", Json{{"q", "x"}});
  EXPECT_EQ(lost, Result<Json>(fail("HTTP 404 Not Found: Session not found")));
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"tools/call", "initialize", "notifications/initialized", "tools/call"}));

  // Without a stored session a 404 is only a 404.
  ctx->mcp_servers.lock()->at(0).session.clear();
  fake.server.clear_requests();
  EXPECT_EQ(run("search", Json{{"q", "x"}}), Result<Json>(fail("HTTP 404 Not Found: Session not found")));
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"tools/call"}));
}

TEST_F(McpCommands, AnImportSavesTheToolListOnceAndSkipsTaskOnlyTools) {
  FakeMcp fake;
  Json first = Json::array(), second = Json::array();
  for (int i = 0; i < 300; ++i) first.push_back(tool_entry(fmt::format("tool_{}", i)));
  for (int i = 300; i < 600; ++i) second.push_back(tool_entry(fmt::format("tool_{}", i)));
  first[7]["execution"] = {{"taskSupport", "required"}};
  second[0]["execution"] = {{"taskSupport", "optional"}};
  fake.pages = {first, second};
  auto c = commands::mcp_connect(*ctx, fake.url());
  ASSERT_TRUE(c) << c.error();

  std::atomic<int> saves{0};
  auto sub = ctx->events.subscribe("tools-updated", [&](const std::string&, const Json&) { ++saves; });
  auto imported = commands::mcp_import(*ctx, (*c)["id"].get<std::string>());
  sub.unsubscribe();
  EXPECT_EQ(imported, Result<Json>(Json{{"imported", 599}, {"skipped", 1}, {"total", 600}})) << (imported ? "" : imported.error());
  EXPECT_EQ(saves.load(), 1);
  EXPECT_FALSE(tool("tool_7"));
  EXPECT_TRUE(tool("tool_300"));
  size_t stored = 0;
  for (const auto& t : stored_tools()) stored += std::holds_alternative<kind::Mcp>(t.kind);
  EXPECT_EQ(stored, 599u);
}

// ---- the server list across the desktop and its worker -----------------------------------------

namespace {

bool wait_for_file(const std::filesystem::path& p) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// The worker's side of McpServers.AWorkerFollowsTheDesktopsServersAndKeepsThemWhenItRenewsASession:
// it loads the list before the desktop changes it, then looks up the server added meanwhile and
// renews the session of the one it knew. Skipped unless that test starts it.
TEST(McpServersChild, RenewsASessionAfterTheDesktopChangedTheList) {
  const char* at = std::getenv("QAV_MCP_SERVERS_CHILD_DIR");
  if (!at) GTEST_SKIP() << "run by McpServers.AWorkerFollowsTheDesktopsServersAndKeepsThemWhenItRenewsASession";
  const std::filesystem::path dir(at);
  auto ctx = state::Ctx::load_from(dir / "data");
  ASSERT_EQ(ctx->mcp_servers.get().size(), 1u);
  ASSERT_TRUE(util::write_file(dir / "loaded", "1"));
  ASSERT_TRUE(wait_for_file(dir / "changed"));
  auto added = ctx->mcp_servers.find("mcp-b");
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->enabled);
  ctx->mcp_servers.store_session("mcp-a", "renewed");
}

// A worker loads the server list at its start and never reloads it; the desktop adds and pauses
// servers meanwhile. The worker's lookups follow the file, and a session it renews goes into the
// file as it stands: the server the desktop added stays, and the desktop's next change keeps the
// renewed session.
TEST(McpServers, AWorkerFollowsTheDesktopsServersAndKeepsThemWhenItRenewsASession) {
  qav_test::TempDir dir;
  auto desktop = state::Ctx::load_from(dir.path() / "data");
  auto server = [](std::string id, std::string session) {
    mcp::McpServer s;
    s.id = std::move(id);
    s.name = s.id;
    s.url = "http://127.0.0.1:1/mcp";
    s.session = std::move(session);
    return s;
  };
  desktop->mcp_servers.edit([&](std::vector<mcp::McpServer>& list) {
    list.push_back(server("mcp-a", "first"));
    return true;
  });
  testsupport::BackgroundProcess worker(
      testsupport::child_test_argv("McpServersChild.RenewsASessionAfterTheDesktopChangedTheList"),
      {{"QAV_MCP_SERVERS_CHILD_DIR", dir.path().string()}});
  ASSERT_TRUE(wait_for_file(dir.path() / "loaded"));
  desktop->mcp_servers.edit([&](std::vector<mcp::McpServer>& list) {
    list.push_back(server("mcp-b", ""));
    return true;
  });
  ASSERT_TRUE(commands::mcp_toggle(*desktop, "mcp-b", false));
  ASSERT_TRUE(util::write_file(dir.path() / "changed", "1"));
  auto end = worker.wait(std::chrono::seconds(120));
  ASSERT_TRUE(testsupport::child_test_passed(end)) << end.out << end.err;

  auto stored = [&] { return state::read_store<std::vector<mcp::McpServer>>(dir.path() / "data" / "mcp_servers.json"); };
  auto on_disk = stored();
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0].session, "renewed");
  EXPECT_EQ(on_disk[1].id, "mcp-b");
  EXPECT_FALSE(on_disk[1].enabled);
  // The desktop's next change starts from the file: the renewed session stays.
  ASSERT_TRUE(commands::mcp_toggle(*desktop, "mcp-b", true));
  on_disk = stored();
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0].session, "renewed");
  EXPECT_TRUE(on_disk[1].enabled);
}
