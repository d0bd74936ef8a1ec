// The built-in tool table, the built-in dispatcher and the parameter readers of built-in tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "config/config.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "registry/builtin_dispatch.hpp"
#include "registry/builtin_table.hpp"
#include "registry/desktop_tools.hpp"
#include "registry/dispatch.hpp"
#include "registry/params.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "support/node_mcp.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tools/builtins.hpp"
#include "util/fs.hpp"

using util::json::Json;
using util::json::OJson;
using registry::ToolDef;
namespace kind = registry::kind;

namespace {

const std::filesystem::path kGolden = std::filesystem::path(QAV_SOURCE_DIR) / "tests/fixtures/builtin_tools.json";

// The table as "tools.json" writes it, without the creation time that changes with every build.
std::string table_text(const std::vector<ToolDef>& tools) {
  OJson all = OJson::array();
  for (const auto& t : tools) {
    OJson o = util::json::to_ojson(t);
    o.erase("created_at");
    all.push_back(std::move(o));
  }
  return util::json::dump(all, 2) + "\n";
}

}  // namespace

// ---- The table -------------------------------------------------------------------------------

TEST(BuiltinTable, MatchesTheGoldenFileByteForByte) {
  auto golden = util::read_file(kGolden);
  ASSERT_TRUE(golden) << kGolden;
  EXPECT_EQ(table_text(registry::builtin_tools()), *golden);
}

TEST(BuiltinTable, ShapeOfTheEntriesAndSchemas) {
  auto tools = registry::builtin_tools();
  ASSERT_EQ(tools.size(), 20u);
  std::vector<std::string> names;
  size_t params = 0;
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    names.push_back(t.name);
    EXPECT_EQ(t.id, "builtin." + t.name);
    ASSERT_TRUE(std::holds_alternative<kind::Builtin>(t.kind));
    EXPECT_EQ(std::get<kind::Builtin>(t.kind).handler, t.name);
    EXPECT_EQ(registry::kBuiltinHandlers[i], t.name);
    EXPECT_EQ(t.created_by, "system");
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.created_at, tools[0].created_at);
    EXPECT_TRUE(std::regex_match(t.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << t.created_at;
    params += t.parameters["properties"].size();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "shell_log", "write_file", "read_file", "plan", "plan_update",
                                             "todo_write", "edit", "add_tool", "sub_agent", "delete_tool",
                                             "truncate_history", "compact_history", "skill", "send_file",
                                             "view_image", "draw_diagram", "screen", "mouse", "keyboard"}));
  EXPECT_EQ(params, 62u);

  auto find = [&](std::string_view name) -> const Json& {
    for (const auto& t : tools)
      if (t.name == name) return t.parameters;
    throw std::runtime_error("no tool");
  };
  // Keys sorted in every serialised form; "required" and "enum" keep their given order.
  const std::string read_file_schema =
      R"J({"properties":{"limit":{"description":"Max lines to return (default 200, max 2000)","type":"integer"},)J"
      R"J("offset":{"description":"1-based start line (default 1)","type":"integer"},)J"
      R"J("path":{"description":"Absolute path of the file to read","type":"string"}},"required":["path"],"type":"object"})J";
  EXPECT_EQ(util::json::dump(find("read_file")), read_file_schema);
  EXPECT_EQ(find("write_file")["required"], (Json{"path", "content"}));
  EXPECT_EQ(find("add_tool")["required"], (Json{"name", "runtime", "code"}));
  for (const char* none : {"todo_write", "truncate_history", "screen"}) EXPECT_FALSE(find(none).contains("required")) << none;
  EXPECT_EQ(find("mouse")["properties"]["action"],
            (Json{{"enum", {"position", "move", "click", "double_click", "right_click", "drag", "scroll"}}, {"type", "string"}}));
  EXPECT_EQ(find("keyboard")["properties"]["action"], (Json{{"enum", {"type", "key"}}, {"type", "string"}}));
  const Json& items = find("todo_write")["properties"]["items"]["items"];
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(items["oneOf"][0]["type"], "string");
  EXPECT_EQ(items["oneOf"][1]["properties"]["content"], (Json{{"type", "string"}}));
}

TEST(BuiltinTable, EveryCallBuildsTheSameListWithItsOwnTime) {
  auto first = registry::builtin_tools();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = registry::builtin_tools();
  EXPECT_NE(first[0].created_at, second[0].created_at);
  EXPECT_EQ(table_text(first), table_text(second));
  // Records are the caller's own: changing one list leaves the next untouched.
  first[0].parameters["properties"].clear();
  EXPECT_EQ(table_text(registry::builtin_tools()), table_text(second));
}

TEST(BuiltinTable, LoadedListStartsWithTheTableAndDropsStoredCopiesAndNamesakes) {
  qav_test::TempDir dir;
  const auto path = dir.path() / "tools.json";
  // A stale built-in entry, a user tool that took a built-in's name, and a user tool of its own.
  ASSERT_TRUE(util::write_atomic(path, R"([
    {"id":"builtin.old","name":"old","description":"","parameters":{},"kind":{"kind":"builtin","handler":"old"},"created_by":"system","created_at":"t"},
    {"id":"tool-1","name":"shell","description":"","parameters":{},"kind":{"kind":"script","code":"1"},"created_by":"ai-self","created_at":"t"},
    {"id":"tool-2","name":"mine","description":"","parameters":{},"kind":{"kind":"script","code":"2"},"created_by":"ai-self","created_at":"t"}])"));
  // Every desktop switch off: the list still holds every built-in tool.
  auto ctx = state::Ctx::load_from(dir.path());
  auto list = ctx->tools.get();
  ASSERT_EQ(list.size(), 21u);
  auto table = registry::builtin_tools();
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(list[i].id, table[i].id);
  EXPECT_EQ(list[20].id, "tool-2");
  auto saved = state::peek_json<std::vector<ToolDef>>(path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 21u);
  EXPECT_EQ((*saved)[0].id, "builtin.shell");
  EXPECT_EQ(util::read_file(path).value_or(""), util::json::to_text(list, 2));
}

// ---- Ajv and the official MCP client ------------------------------------------------------------

TEST(BuiltinTable, EverySchemaCompilesWithAjvInStrictMode) {
  if (auto why = testsupport::node_mcp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto node_dir = testsupport::node_dir();
  if (!std::filesystem::exists(node_dir / "node_modules" / "ajv")) GTEST_SKIP() << "ajv is not installed: npm ci";
  qav_test::TempDir dir;
  Json tools = Json::array();
  for (const auto& t : registry::builtin_tools()) tools.push_back(Json{{"name", t.name}, {"parameters", t.parameters}});
  // Arguments the schemas must accept and refuse, to show they were compiled as written.
  const Json samples = Json::array({
      Json{{"tool", "todo_write"}, {"args", {{"items", {"a", {{"content", "b"}, {"status", "done"}}}}}}},
      Json{{"tool", "todo_write"}, {"args", {{"items", {{{"status", "pending"}}}}}}},
      Json{{"tool", "mouse"}, {"args", {{"action", "fly"}}}},
      Json{{"tool", "plan_update"}, {"args", {{"goal_id", "1"}, {"todos", {{{"id", "1"}, {"status", "done"}}}}}}},
      Json{{"tool", "plan_update"}, {"args", {{"todos", Json::array()}}}},
  });
  const auto input = dir.path() / "tools.json";
  ASSERT_TRUE(util::write_atomic(input, Json{{"tools", tools}, {"samples", samples}}.dump()));
  auto r = testsupport::run_process({"node", (node_dir / "schema_check.mjs").string(), input.string()}, {},
                                    std::chrono::seconds(60), node_dir.string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = Json::parse(r.out);
  EXPECT_EQ(out["errors"], Json::object());
  EXPECT_EQ(out["compiled"].size(), 20u);
  EXPECT_EQ(out["samples"], (Json{true, false, false, true, false}));
}

TEST(BuiltinTable, OfficialMcpClientListsEveryBuiltinWithItsSchema) {
  if (auto why = testsupport::node_mcp_unavailable(); !why.empty()) GTEST_SKIP() << why;
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const std::string key = "qav_0123456789abcdef0123456789abcdef";
  {
    auto c = ctx->config.lock();
    c->client_key = key;
    // The switches of the gated tools: on, every built-in tool is offered.
    c->tool_screen = c->tool_mouse = c->tool_keyboard = c->tool_diagram = c->tool_viewimage = true;
  }
  net::Server server{http_api::build_router(ctx)};
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  const auto node_dir = testsupport::node_dir();
  auto r = testsupport::run_process(
      {"node", (node_dir / "mcp_list_tools.mjs").string(), server.base_url() + "/mcp", key}, {},
      std::chrono::seconds(60), node_dir.string());
  server.stop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto listed = Json::parse(r.out);
  auto table = registry::builtin_tools();
  ASSERT_EQ(listed.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(listed[i]["name"], table[i].name);
    EXPECT_EQ(listed[i]["description"], table[i].description);
    EXPECT_EQ(listed[i]["inputSchema"], table[i].parameters) << table[i].name;
  }
}

// ---- The dispatcher ------------------------------------------------------------------------------

namespace {

struct Builtins : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  Builtins() { tools::install_builtin_handlers(*ctx); }
};

}  // namespace

TEST_F(Builtins, NamesMatchExactly) {
  for (const char* name : {"Shell", " shell", "shell ", "builtin.shell", "sub-agent", "run_script", "add_memory",
                           "memory", ""}) {
    auto r = registry::builtin_invoke(*ctx, name, Json::object(), "ai-self", std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), fmt::format("Unknown builtin handler `{}`", name));
  }
  // Every name of the table reaches a handler, or says that this build has none yet.
  for (auto name : registry::kBuiltinHandlers) {
    auto r = registry::builtin_invoke(*ctx, name, Json("not an object"), "ai-self", std::nullopt);
    if (!r) {
      EXPECT_EQ(r.error().find("Unknown builtin handler"), std::string::npos) << r.error();
    }
  }
  ctx->backends.set_builtin("sub_agent", {});  // as in a build without it
  auto later = registry::builtin_invoke(*ctx, "sub_agent", Json::object(), "ai-self", std::nullopt);
  EXPECT_EQ(later, Result<Json>(fail("The built-in tool `sub_agent` is not available in this build yet")));
}

TEST_F(Builtins, DesktopToolsAnswerTheirSwitchFirstThroughTheRegistry) {
  // Off by default: the refusal names the setting, whatever the parameters.
  EXPECT_EQ(registry::invoke(*ctx, "builtin.screen", Json{{"display", 99}}, "ai-self"),
            Result<Json>(fail(std::string(registry::kScreenOff))));
  EXPECT_EQ(registry::invoke(*ctx, "builtin.mouse", Json::array(), "ai-self"),
            Result<Json>(fail(std::string(registry::kMouseOff))));
  EXPECT_EQ(registry::invoke(*ctx, "builtin.keyboard", Json{{"action", "type"}}, "ai-self"),
            Result<Json>(fail(std::string(registry::kKeyboardOff))));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "images"));
  // On: a parameter object that is not an object has no "action".
  {
    auto c = ctx->config.lock();
    c->tool_mouse = c->tool_keyboard = true;
  }
  EXPECT_EQ(registry::invoke(*ctx, "builtin.mouse", Json::array({"click"}), "ai-self"),
            Result<Json>(fail("Missing parameter: action")));
  EXPECT_EQ(registry::invoke(*ctx, "builtin.keyboard", Json{{"action", 1}}, "ai-self"),
            Result<Json>(fail("Missing parameter: action")));
}

// ---- Parameter readers ---------------------------------------------------------------------------

TEST(BuiltinParams, ReadersTakeOnlyTheirOwnJsonType) {
  namespace p = registry::params;
  const Json obj = Json::parse(R"({
    "s": "text", "blank": " \u3000\t", "padded": "  a b ", "empty": "",
    "t": true, "f": false, "ts": "true", "one": 1,
    "n": 7, "zero": 0, "neg": -3, "frac": 3.5, "whole_float": 3.0, "numtext": "10",
    "big": 18446744073709551615, "huge": 1e30, "min": -9223372036854775808,
    "arr": [1], "obj": {}, "nul": null
  })");
  struct Case {
    const char* key;
    bool text, flag;
    std::optional<uint64_t> count;
    std::optional<int64_t> signed_count;
  };
  const Case cases[] = {
      {"s", true, false, {}, {}},
      {"t", false, true, {}, {}},
      {"f", false, false, {}, {}},
      {"ts", true, false, {}, {}},
      {"one", false, false, 1, 1},
      {"n", false, false, 7, 7},
      {"zero", false, false, 0, 0},
      {"neg", false, false, {}, -3},
      {"frac", false, false, {}, {}},
      {"whole_float", false, false, {}, {}},
      {"numtext", true, false, {}, {}},
      {"big", false, false, UINT64_MAX, {}},
      {"huge", false, false, {}, {}},
      {"min", false, false, {}, INT64_MIN},
      {"arr", false, false, {}, {}},
      {"nul", false, false, {}, {}},
      {"absent", false, false, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::text(obj, c.key) != nullptr, c.text) << c.key;
    EXPECT_EQ(p::flag(obj, c.key), c.flag) << c.key;
    EXPECT_EQ(p::count(obj, c.key), c.count) << c.key;
    EXPECT_EQ(p::signed_count(obj, c.key), c.signed_count) << c.key;
  }
  EXPECT_EQ(p::text_or(obj, "s", "d"), "text");
  EXPECT_EQ(p::text_or(obj, "n", "d"), "d");
  EXPECT_EQ(p::nonblank(obj, "padded"), "a b");
  EXPECT_EQ(p::nonblank(obj, "blank"), std::nullopt);
  EXPECT_EQ(p::nonblank(obj, "empty"), std::nullopt);
  EXPECT_NE(p::array(obj, "arr"), nullptr);
  EXPECT_EQ(p::array(obj, "obj"), nullptr);
  // A parameter object that is not an object has no parameters at all.
  for (const Json& not_object : {Json::array({"s"}), Json("s"), Json(nullptr), Json(5)}) {
    EXPECT_EQ(p::text(not_object, "s"), nullptr);
    EXPECT_EQ(p::count(not_object, "s"), std::nullopt);
    EXPECT_FALSE(p::flag(not_object, "s"));
  }
}
