// The MCP client against the public reference server ("everything", npm
// @modelcontextprotocol/server-everything) in streamable HTTP mode on 127.0.0.1: importing its
// tools, calls at once on one session, a call longer than the handshake's limit, a restart of the
// server, and discovery at its path.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "commands/mcp.hpp"
#include "mcp/client.hpp"
#include "mcp/discover.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "mcp/server_store.hpp"
#include "config/config.hpp"
#include "state/store.hpp"
#include "state/store_io.hpp"
#include "state/ctx.hpp"
#include "support/node_mcp.hpp"
#include "test_support.hpp"

using util::json::Json;
namespace kind = registry::kind;

namespace {

constexpr const char* kName = "mcp-servers/everything";

struct Everything : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::unique_ptr<testsupport::EverythingServer> server;
  std::string id;

  void SetUp() override {
    if (auto why = testsupport::everything_unavailable(); !why.empty()) GTEST_SKIP() << why;
    server = std::make_unique<testsupport::EverythingServer>();
    ASSERT_NE(server->port(), 0) << server->error();
  }

  // Connects the server and imports its tools; the import's answer.
  Result<Json> connect_and_import() {
    auto c = commands::mcp_connect(*ctx, server->url());
    if (!c) return c;
    id = (*c)["id"];
    return commands::mcp_import(*ctx, id);
  }

  Result<Json> run(std::string_view name, Json params) {
    for (const auto& t : ctx->tools.get())
      if (t.name == name) return registry::invoke(*ctx, t.id, std::move(params), "ai-self");
    return fail("no tool {}", name);
  }

  // The joined text of a call's outcome, or its error prefixed with "error: ".
  static std::string text_of(const Result<Json>& r) {
    if (!r) return "error: " + r.error();
    return r->is_object() && r->contains("text") ? (*r)["text"].get<std::string>() : util::json::dump(*r);
  }

  std::string stored_session() { return ctx->mcp_servers.get().at(0).session; }
};

}  // namespace

TEST_F(Everything, ImportsEveryToolItCanCallAndEndsItsSessionOnRemoval) {
  EXPECT_EQ(connect_and_import(), Result<Json>(Json{{"imported", 12}, {"skipped", 1}, {"total", 13}}));
  const auto record = ctx->mcp_servers.get().at(0);
  EXPECT_EQ(record.name, kName);
  EXPECT_EQ(record.protocol, "2025-03-26");
  EXPECT_FALSE(record.session.empty());

  std::vector<std::string> names;
  for (const auto& t : ctx->tools.get())
    if (std::holds_alternative<kind::Mcp>(t.kind)) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  // Everything but the research tool, which runs only as a task.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "get-annotated-message", "get-env", "get-resource-links",
                                             "get-resource-reference", "get-structured-content", "get-sum",
                                             "get-tiny-image", "gzip-file-as-resource", "toggle-simulated-logging",
                                             "toggle-subscriber-updates", "trigger-long-running-operation"}));

  EXPECT_EQ(text_of(run("echo", Json{{"message", "héllo 世界 👋"}})), "Echo: héllo 世界 👋");
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(text_of(run("echo", Json{{"message", big}})), "Echo: " + big);
  EXPECT_NE(text_of(run("get-sum", Json{{"a", 2}, {"b", 40}})).find("42"), std::string::npos);
  // Images and structured results come through whole.
  auto image = run("get-tiny-image", Json::object());
  ASSERT_TRUE(image) << image.error();
  const Json& content = (*image)["raw"]["content"];
  EXPECT_TRUE(std::any_of(content.begin(), content.end(), [](const Json& e) {
    return e.value("type", "") == "image" && e.value("mimeType", "") == "image/png" && !e.value("data", "").empty();
  })) << content.dump().substr(0, 300);
  auto structured = run("get-structured-content", Json{{"location", "New York"}});
  ASSERT_TRUE(structured) << structured.error();
  EXPECT_TRUE((*structured)["raw"]["structuredContent"].contains("temperature"));

  // Removal ends the session on the server: it no longer knows it.
  ASSERT_TRUE(commands::mcp_remove(*ctx, id));
  auto client = mcp::client();
  ASSERT_TRUE(client);
  auto after = mcp::rpc(*client, server->url(), record.session, "tools/list", Json::object());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().starts_with("HTTP 400 Bad Request: ")) << after.error();
}

TEST_F(Everything, CallsAtOnceOnOneSessionEachGetTheirOwnAnswer) {
  ASSERT_TRUE(connect_and_import());
  // Long operations that finish in the opposite order of their start, among quick echoes.
  std::vector<std::future<std::string>> calls;
  calls.push_back(std::async(std::launch::async, [&] {
    return text_of(run("trigger-long-running-operation", Json{{"duration", 3}, {"steps", 3}}));
  }));
  calls.push_back(std::async(std::launch::async, [&] {
    return text_of(run("trigger-long-running-operation", Json{{"duration", 1}, {"steps", 1}}));
  }));
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return text_of(run("echo", Json{{"message", fmt::format("m{}", i)}})); }));

  EXPECT_EQ(calls[0].get(), "Long running operation completed. Duration: 3 seconds, Steps: 3.");
  EXPECT_EQ(calls[1].get(), "Long running operation completed. Duration: 1 seconds, Steps: 1.");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[2 + i].get(), fmt::format("Echo: m{}", i));
}

TEST_F(Everything, ACallMayRunAsLongAsTheToolLimitAllows) {
  ASSERT_TRUE(connect_and_import());
  ctx->config.lock()->tool_timeout_secs = 60;
  EXPECT_EQ(text_of(run("trigger-long-running-operation", Json{{"duration", 12}, {"steps", 3}})),
            "Long running operation completed. Duration: 12 seconds, Steps: 3.");

  ctx->config.lock()->tool_timeout_secs = 1;
  const std::string cut = text_of(run("trigger-long-running-operation", Json{{"duration", 4}, {"steps", 1}}));
  EXPECT_TRUE(cut.starts_with("error: ")) << cut;
  EXPECT_NE(cut.find("timed out"), std::string::npos) << cut;
}

TEST_F(Everything, ARestartOfTheServerIsSurvived) {
  ASSERT_TRUE(connect_and_import());
  EXPECT_EQ(text_of(run("echo", Json{{"message", "before"}})), "Echo: before");
  const std::string before = stored_session();
  const uint16_t port = server->port();

  server->stop();
  server = std::make_unique<testsupport::EverythingServer>("127.0.0.1", port);
  ASSERT_EQ(server->port(), port) << server->error();

  EXPECT_EQ(text_of(run("echo", Json{{"message", "after"}})), "Echo: after");
  const std::string renewed = stored_session();
  EXPECT_NE(renewed, before);
  auto stored = state::peek_json<std::vector<mcp::McpServer>>(dir.path() / "mcp_servers.json");
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->at(0).session, renewed);
  // Later calls use the renewed session without another handshake.
  EXPECT_EQ(text_of(run("echo", Json{{"message", "again"}})), "Echo: again");
  EXPECT_EQ(stored_session(), renewed);

  // A listing after a further restart renews as well.
  server->stop();
  server = std::make_unique<testsupport::EverythingServer>("127.0.0.1", port);
  ASSERT_EQ(server->port(), port) << server->error();
  EXPECT_EQ(commands::mcp_import(*ctx, id), Result<Json>(Json{{"imported", 0}, {"skipped", 13}, {"total", 13}}));
  EXPECT_NE(stored_session(), renewed);
}

TEST_F(Everything, DiscoveryFindsItAtItsPath) {
  auto found = mcp::discover("127.0.0.1", server->port(), server->port());
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].url, server->url("/mcp"));
  EXPECT_EQ((*found)[0].name, kName);
  EXPECT_EQ((*found)[0].protocol, "2025-03-26");
}
