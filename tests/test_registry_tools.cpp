#include <gtest/gtest.h>

#include "audit/log.hpp"
#include "events/bus.hpp"
#include "agent/turn_table.hpp"
#include "registry/builtin_table.hpp"
#include "registry/registry.hpp"
#include "registry/subagent.hpp"
#include "registry/text.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "support/regex.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using util::json::Json;
using registry::ToolDef;
namespace kind = registry::kind;

namespace {

// Captures front-end events and reload notices of a context that hosts a live worker.
struct HostWithWorker {
  state::Ctx& ctx;
  std::vector<std::pair<std::string, Json>> events;
  int reloads = 0;
  events::Subscription window;
  explicit HostWithWorker(state::Ctx& c) : ctx(c) {
    window = ctx.events.subscribe_all([this](const std::string& n, const Json& p) { events.emplace_back(n, p); });
    ctx.set_worker_reload([this] { ++reloads; });
    ctx.worker_active = true;
    ctx.worker_port = 4000;
  }
  ~HostWithWorker() { ctx.set_worker_reload(nullptr); }
};

std::string read(const std::filesystem::path& p) { return util::read_file(p).value_or("<missing>"); }

ToolDef builtin(std::string name) {
  return {"builtin." + name, name, "d", Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}},
          kind::Builtin{name}, "system", "2024-01-01 00:00:00", true};
}

const Json kSchema = Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

TEST(ToolRecord, StoredListRoundTripsByteForByte) {
  // Every kind, parameters of every shape, text that needs escaping, a paused tool.
  const std::string text = R"j([
  {
    "id": "builtin.shell",
    "name": "shell",
    "description": "运行命令",
    "parameters": {
      "properties": {
        "cmd": {
          "type": "string"
        }
      },
      "type": "object"
    },
    "kind": {
      "kind": "builtin",
      "handler": "shell"
    },
    "created_by": "system",
    "created_at": "2024-05-01 10:00:00",
    "enabled": true
  },
  {
    "id": "tool-0123456789abcdef0123456789abcdef",
    "name": "hook",
    "description": "",
    "parameters": null,
    "kind": {
      "kind": "remote",
      "url": "https://example.org/hook?a=1&b=2"
    },
    "created_by": "agent:1a2b3c4d",
    "created_at": "2024-05-01 10:00:01",
    "enabled": false
  },
  {
    "id": "tool-2",
    "name": "calc",
    "description": "tab\tquote\" slash/ back\\",
    "parameters": "free text",
    "kind": {
      "kind": "script",
      "code": "return params.a + 1\n-- ✓"
    },
    "created_by": "ai",
    "created_at": "2024-05-01 10:00:02",
    "enabled": true
  },
  {
    "id": "tool-3",
    "name": "py",
    "description": "d",
    "parameters": [
      1,
      2.5,
      {}
    ],
    "kind": {
      "kind": "interpreter",
      "runtime": "python3",
      "code": "print(1)"
    },
    "created_by": "local-user",
    "created_at": "2024-05-01 10:00:03",
    "enabled": true
  },
  {
    "id": "tool-4",
    "name": "search",
    "description": "d",
    "parameters": {},
    "kind": {
      "kind": "mcp",
      "server_id": "mcp-1",
      "tool": "search"
    },
    "created_by": "mcp",
    "created_at": "2024-05-01 10:00:04",
    "enabled": true
  }
])j";
  auto list = util::json::from_text<std::vector<ToolDef>>(text);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_FALSE((*list)[1].enabled);
  EXPECT_TRUE((*list)[1].parameters.is_null());
  EXPECT_EQ((*list)[2].parameters, "free text");
  EXPECT_EQ(util::json::to_text(*list, 2), text);

  // The value form sorts keys, the kind's too.
  Json v = util::json::to_value((*list)[0]);
  EXPECT_EQ(v.begin().key(), "created_at");
  EXPECT_EQ(util::json::dump(v["kind"]), R"({"handler":"shell","kind":"builtin"})");
}

TEST(ToolRecord, ReaderAcceptsWhatItMustAndFailsTheWholeList) {
  const std::string good_rest =
      R"({"id":"b","name":"b","description":"","parameters":{},"kind":{"kind":"script","code":"1"},"created_by":"x","created_at":"t"})";
  struct Case {
    std::string first;
    bool reads;
  };
  const Case cases[] = {
      // enabled absent → true; unknown member skipped; members in any order
      {R"({"created_at":"t","zzz":1,"id":"a","name":"a","description":"","parameters":null,"kind":{"kind":"remote","url":"u"},"created_by":"x"})", true},
      // positional record and positional kind
      {R"j(["a","a","",{},["interpreter","py","print(1)"],"x","t",false])j", true},
      {R"j(["a","a","",{},["interpreter","py","print(1)"],"x","t"])j", true},
      {R"({"id":"a","name":"a","description":"","parameters":{},"kind":{"kind":"Script","code":"1"},"created_by":"x","created_at":"t"})", false},
      {R"({"id":"a","name":"a","description":"","parameters":{},"kind":{"kind":"interpreter","code":"1"},"created_by":"x","created_at":"t"})", false},
      {R"({"id":"a","id":"a","name":"a","description":"","parameters":{},"kind":{"kind":"script","code":"1"},"created_by":"x","created_at":"t"})", false},
      {R"({"id":"a","name":"a","description":"","parameters":{},"kind":{"kind":"script","code":"1"},"created_by":"x","created_at":"t","enabled":null})", false},
      {R"({"id":"a","name":"a","description":"","kind":{"kind":"script","code":"1"},"created_by":"x","created_at":"t"})", false},
  };
  for (const auto& c : cases) {
    auto r = util::json::from_text<std::vector<ToolDef>>("[" + c.first + "," + good_rest + "]");
    EXPECT_EQ(r.has_value(), c.reads) << c.first;
    if (r) {
      EXPECT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0].enabled, !c.first.ends_with(",false]"));
    }
  }
  auto r = util::json::from_text<std::vector<ToolDef>>("[" + cases[0].first + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(util::json::to_text(*r),
            R"([{"id":"a","name":"a","description":"","parameters":null,"kind":{"kind":"remote","url":"u"},"created_by":"x","created_at":"t","enabled":true}])");
}

// ---- Registration, pausing, removal ----------------------------------------------------------

TEST(ToolRegistry, RefusalsCarryTheirTextsAndChangeNothing) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const size_t builtins = ctx->tools.lock()->size();  // the loaded list starts with the built-in table
  auto remote = registry::register_opts(*ctx, "  hook ", "d", kSchema, kind::Remote{"http://x"}, "local-user", false);
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->name, "hook");

  const std::string before = read(dir.path() / "tools.json");
  HostWithWorker host(*ctx);
  const std::string kSchemaText =
      "parameters.properties cannot be empty: declare every parameter with name, type and description — the model "
      "relies on this schema to pass arguments correctly";
  struct Case {
    std::string what;
    std::function<std::string()> call;
    std::string error;
  };
  auto reg = [&](std::string name, Json params, registry::ToolKind k, bool overwrite) {
    return [&ctx, name, params, k, overwrite] {
      auto r = registry::register_opts(*ctx, name, "d", params, k, "ai", overwrite);
      return r ? std::string("<ok>") : r.error();
    };
  };
  const Case cases[] = {
      {"blank name", reg(" \u3000\t", kSchema, kind::Script{"1"}, false), "Tool name cannot be empty"},
      {"object without properties", reg("r", Json{{"type", "object"}}, kind::Remote{"http://x"}, false), kSchemaText},
      {"empty properties", reg("r", registry::empty_object_schema(), kind::Remote{"http://x"}, false), kSchemaText},
      {"properties not an object", reg("r", Json{{"type", "object"}, {"properties", Json::array({1})}}, kind::Builtin{"b"}, false), kSchemaText},
      {"extra members refused", reg("r", Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}, kind::Remote{"http://x"}, false), kSchemaText},
      {"extra members as text", reg("r", Json{{"type", "object"}, {"additionalProperties", "true"}}, kind::Remote{"http://x"}, false), kSchemaText},
      {"name taken, other case", reg("HOOK", kSchema, kind::Script{"1"}, false), "Tool `HOOK` already exists"},
      {"overwrite remote", reg("Hook", kSchema, kind::Interpreter{"py", "1"}, true),
       "Tool `Hook` is a system/remote tool and cannot be overwritten; choose a different name"},
      {"overwrite built-in in capitals", reg("SHELL", kSchema, kind::Interpreter{"py", "1"}, true),
       "Tool `SHELL` is a system/remote tool and cannot be overwritten; choose a different name"},
      {"enable unknown", [&] { auto r = registry::set_enabled(*ctx, "tool-none", true); return r ? "<ok>" : r.error(); },
       "Tool `tool-none` does not exist"},
      {"enable by name", [&] { auto r = registry::set_enabled(*ctx, "hook", true); return r ? "<ok>" : r.error(); },
       "Tool `hook` does not exist"},
      {"remove built-in", [&] { auto r = registry::remove(*ctx, "builtin.shell"); return r ? "<ok>" : r.error(); },
       "Builtin tools cannot be deleted"},
      {"remove unknown", [&] { auto r = registry::remove(*ctx, "tool-none"); return r ? "<ok>" : r.error(); },
       "Tool `tool-none` does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.error) << c.what;
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.reloads, 0);
  EXPECT_EQ(read(dir.path() / "tools.json"), before);
  EXPECT_EQ(ctx->tools.lock()->size(), builtins + 1);
}

TEST(ToolRegistry, SchemasThatPassAndTheDefaultSchema) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  struct Case {
    Json params;
    registry::ToolKind kind;
    Json stored;
  };
  const Case cases[] = {
      {Json::object(), kind::Remote{"http://x"}, Json::object()},
      {Json(nullptr), kind::Remote{"http://x"}, registry::empty_object_schema()},
      {Json{{"type", "array"}}, kind::Remote{"http://x"}, Json{{"type", "array"}}},
      {Json("free"), kind::Mcp{"s", "t"}, Json("free")},
      // An MCP server's schema is its own, also for a tool without arguments.
      {registry::empty_object_schema(), kind::Mcp{"s", "t"}, registry::empty_object_schema()},
      {Json{{"type", "object"}}, kind::Mcp{"s", "t"}, Json{{"type", "object"}}},
      {registry::empty_object_schema(), kind::Interpreter{"py", "1"}, registry::empty_object_schema()},
      {Json{{"type", "object"}}, kind::Script{"1"}, Json{{"type", "object"}}},
      // A schema that says any member goes declares itself free-form.
      {Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", true}}, kind::Remote{"http://x"},
       Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", true}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = registry::register_opts(*ctx, fmt::format("t{}", i++), " desc ", c.params, c.kind, "local-user", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->parameters, c.stored);
    EXPECT_EQ(r->description, "desc");
    EXPECT_TRUE(testsupport::full_match(r->id, "tool-[0-9a-f]{32}")) << r->id;
    EXPECT_TRUE(testsupport::full_match(r->created_at, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
    EXPECT_TRUE(r->enabled);
  }
  auto on_disk = state::peek_json<std::vector<ToolDef>>(dir.path() / "tools.json");
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(util::json::to_text(*on_disk), util::json::to_text(ctx->tools.get()));
}

TEST(ToolRegistry, OverwriteKeepsIdNameAndPauseAndAnnouncesOnce) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->tools.lock()->clear();  // the registry's own records only
  HostWithWorker host(*ctx);
  auto first = registry::register_opts(*ctx, "Calc", "old", Json(nullptr), kind::Interpreter{"py", "1"}, "ai", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(host.reloads, 1);  // one notice per change
  ASSERT_TRUE(registry::set_enabled(*ctx, first->id, false));
  EXPECT_EQ(host.reloads, 2);
  ctx->tools.lock()->at(0).created_at = "2000-01-01 00:00:00";

  auto again = registry::register_opts(*ctx, "calc", "new", Json(nullptr), kind::Script{"2"}, "ai-2", true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host.reloads, 3);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->name, "Calc");
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(again->description, "new");
  EXPECT_EQ(again->created_by, "ai-2");
  EXPECT_NE(again->created_at, "2000-01-01 00:00:00");
  EXPECT_EQ(again->parameters, registry::empty_object_schema());
  EXPECT_TRUE(std::holds_alternative<kind::Script>(again->kind));
  EXPECT_EQ(ctx->tools.lock()->size(), 1u);

  ASSERT_EQ(registry::remove(*ctx, first->id), first->id);
  EXPECT_EQ(host.reloads, 4);
  EXPECT_EQ(host.events.size(), 4u);
  for (const auto& [name, payload] : host.events) {
    EXPECT_EQ(name, "tools-updated");
    EXPECT_EQ(payload, Json::object());
  }
  EXPECT_EQ(read(dir.path() / "tools.json"), "[]");
}

TEST(ToolRegistry, EnablingIsAuditedAndRemovalTakesEveryRecordWithTheId) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->tools.lock()->clear();  // the registry's own records only
  ToolDef t{"tool-x", "a", "", Json::object(), kind::Remote{"http://x"}, "u", "t", true};
  ctx->tools.lock()->push_back(t);
  t.name = "b";
  ctx->tools.lock()->push_back(t);
  ctx->tools.lock()->push_back(builtin("shell"));
  EXPECT_EQ(registry::set_enabled(*ctx, "tool-x", false), false);
  EXPECT_EQ(registry::set_enabled(*ctx, "builtin.shell", false), false);
  EXPECT_EQ(registry::set_enabled(*ctx, "builtin.shell", true), true);
  auto tools = ctx->tools.get();
  EXPECT_FALSE(tools[0].enabled);
  EXPECT_TRUE(tools[1].enabled);  // only the first with the id

  auto audit = ctx->audit.lock()->entries;
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].actor, "local-app");
  EXPECT_EQ(audit[0].action, "tool.disable");
  EXPECT_EQ(audit[0].target, "tool-x");
  EXPECT_EQ(audit[0].detail, (Json{{"enabled", false}}));
  EXPECT_EQ(audit[2].action, "tool.enable");

  EXPECT_EQ(registry::remove(*ctx, "tool-x"), "tool-x");
  ASSERT_EQ(ctx->tools.lock()->size(), 1u);
  EXPECT_EQ(ctx->tools.lock()->at(0).id, "builtin.shell");
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 3u);  // removal writes no record of its own
}

// ---- Rebuild ---------------------------------------------------------------------------------

TEST(ToolRegistry, MergePutsBuiltinsFirstAndDropsTheirStoredCopiesAndNamesakes) {
  std::vector<ToolDef> table = {builtin("shell"), builtin("read_file")};
  auto stale = builtin("shell");
  stale.description = "old";
  auto gone = builtin("gone");
  auto paused = builtin("read_file");
  paused.enabled = false;
  ToolDef same_name{"tool-1", "shell", "", Json::object(), kind::Script{"1"}, "ai", "t", true};
  ToolDef other_case{"tool-2", "Shell", "", Json::object(), kind::Script{"1"}, "ai", "t", true};
  ToolDef user{"tool-3", "mine", "", Json::object(), kind::Remote{"http://x"}, "u", "t", false};
  auto out = registry::merge_with_builtins(table, {user, stale, gone, same_name, other_case, paused});
  std::vector<std::string> ids;
  for (const auto& t : out) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"builtin.shell", "builtin.read_file", "tool-3", "tool-2"}));
  EXPECT_EQ(out[0].description, "d");
  EXPECT_TRUE(out[0].enabled);
  EXPECT_FALSE(out[1].enabled);  // the pause survives the rebuild
  EXPECT_FALSE(out[2].enabled);
}

TEST(ToolRegistry, ReloadReadsTheStoreAndSetsAnUnreadableOneAside) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const auto path = dir.path() / "tools.json";
  ASSERT_TRUE(util::write_atomic(path, R"([{"id":"tool-a","name":"a","description":"","parameters":{},"kind":{"kind":"script","code":"1"},"created_by":"x","created_at":"t"}])"));
  const size_t builtins = registry::builtin_tools().size();
  EXPECT_EQ(registry::reload_custom_tools(*ctx), state::StoreFile::Read);
  ASSERT_EQ(ctx->tools.lock()->size(), builtins + 1);
  EXPECT_EQ(ctx->tools.lock()->at(builtins).id, "tool-a");
  EXPECT_TRUE(ctx->tools.lock()->at(builtins).enabled);

  // One bad record: the list holds the built-ins only and the stored tools are kept aside.
  const std::string bad =
      R"([{"id":"tool-a","name":"a","description":"","parameters":{},"kind":{"kind":"Script","code":"1"},"created_by":"x","created_at":"t"}])";
  ASSERT_TRUE(util::write_atomic(path, bad));
  testing::internal::CaptureStderr();
  registry::reload_custom_tools(*ctx);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(ctx->tools.lock()->size(), builtins);
  for (const auto& t : ctx->tools.get()) EXPECT_TRUE(std::holds_alternative<kind::Builtin>(t.kind)) << t.id;
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("tools.json.corrupt-")) kept = read(e.path()) == bad;
  EXPECT_TRUE(kept);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The loader builds its first list by the same merge and writes it.
  ASSERT_TRUE(util::write_atomic(path, R"([["builtin.x","x","",{},["builtin","x"],"system","t"],["tool-b","b","",{},["remote","http://x"],"u","t",false]])"));
  auto fresh = state::Ctx::load_from(dir.path());
  ASSERT_EQ(fresh->tools.lock()->size(), builtins + 1);
  EXPECT_EQ(fresh->tools.lock()->at(builtins).id, "tool-b");
  EXPECT_EQ(read(path), util::json::to_text(fresh->tools.get(), 2));
}

// ---- Text helpers ----------------------------------------------------------------------------

TEST(ToolRegistry, RelaxJsonStrings) {
  struct Case {
    Json in;
    Json out;
  };
  const Case cases[] = {
      {Json("  {\"a\": 1} "), Json{{"a", 1}}},
      {Json("\u3000\n[1, \"[2]\"]"), Json("\u3000\n[1, \"[2]\"]")},  // JSON allows ASCII white space only
      {Json("\t[1, \"[2]\"]\n"), Json::array({1, "[2]"})},            // strings inside stay strings
      {Json("[1, 2"), Json("[1, 2")},
      {Json("{\"a\":1} tail"), Json("{\"a\":1} tail")},
      {Json("x {\"a\":1}"), Json("x {\"a\":1}")},
      {Json("42"), Json("42")},
      {Json{{"list", "[1,2]"}, {"n", 3}, {"deep", {{"o", " {}"}}}}, Json{{"list", {1, 2}}, {"n", 3}, {"deep", {{"o", Json::object()}}}}},
      {Json::array({"{\"k\":\"v\"}", nullptr, true, 1.5}), Json::array({Json{{"k", "v"}}, nullptr, true, 1.5})},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::relax_json_strings(c.in), c.out) << c.in.dump();
}

TEST(ToolRegistry, SafeTrunc) {
  EXPECT_EQ(registry::safe_trunc("aé", 2), "a…");
  EXPECT_EQ(registry::safe_trunc("abc", 3), "abc");
  EXPECT_EQ(registry::safe_trunc("abc", 0), "…");
  EXPECT_EQ(registry::safe_trunc("", 0), "");
}

// ---- Sub-agents ------------------------------------------------------------------------------

TEST(Subagents, SessionSetAndStop) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  registry::register_sub_session(*ctx, "s1");
  registry::register_sub_session(*ctx, "s1");
  EXPECT_TRUE(registry::is_sub_session(*ctx, "s1"));
  EXPECT_FALSE(registry::is_sub_session(*ctx, "S1"));
  registry::unregister_sub_session(*ctx, "s1");
  EXPECT_FALSE(registry::is_sub_session(*ctx, "s1"));
  registry::unregister_sub_session(*ctx, "never");

  auto flag = agent::register_interrupt(ctx->turns, "running");
  EXPECT_FALSE(registry::stop_subagent(*ctx, "idle"));
  EXPECT_FALSE(agent::interrupted(ctx->turns, "idle"));
  EXPECT_TRUE(registry::stop_subagent(*ctx, "running"));
  EXPECT_TRUE(flag->load());
}

TEST(Subagents, DepthFallsOnEveryPath) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto& table = ctx->subagents;
  const auto base = table.depth.load();
  {
    registry::SubagentDepth a(table);
    EXPECT_EQ(a.depth(), base);
    try {
      registry::SubagentDepth b(table);
      EXPECT_EQ(b.depth(), base + 1);
      throw std::runtime_error("refused");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(table.depth.load(), base + 1);
  }
  EXPECT_EQ(table.depth.load(), base);
}

TEST(Subagents, LifecycleEventPayload) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  HostWithWorker host(*ctx);
  registry::emit_subagent(*ctx, "spawn", "sub-1", std::nullopt, "子任务", 2, Json{{"task", "t"}});
  registry::emit_subagent(*ctx, "done", "sub-1", "parent-1", "子任务", 0,
                          Json{{"phase", "error"}, {"ms", 12}, {"answer_chars", 0}, {"truncated", false}});
  registry::emit_subagent(*ctx, "start", "sub-1", "p", "t", 0, Json::array({1}));
  ASSERT_EQ(host.events.size(), 3u);
  const auto& [name, p] = host.events[0];
  EXPECT_EQ(name, "subagent-lifecycle");
  EXPECT_TRUE(p["parent"].is_null());
  EXPECT_EQ(p["depth"], 2);
  EXPECT_EQ(p["task"], "t");
  EXPECT_EQ(p["at"].get<std::string>().size(), 19u);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "depth", "parent", "phase", "session_id", "task", "title"}));
  EXPECT_EQ(host.events[1].second["phase"], "error");
  EXPECT_EQ(host.events[1].second["parent"], "parent-1");
  EXPECT_EQ(host.events[1].second["answer_chars"], 0);
  EXPECT_EQ(host.events[2].second.size(), 6u);  // an extra that is not an object adds nothing
}
