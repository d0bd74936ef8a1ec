// The built-in tools that work on the stores: plan, plan_update, todo_write, add_tool,
// delete_tool, skill, truncate_history and compact_history, called through the built-in dispatcher
// against the real stores of a temporary data directory and checked on the files.
#include <gtest/gtest.h>

#include "goal/goal.hpp"
#include "memory/memory.hpp"
#include "events/bus.hpp"
#include "registry/builtin_dispatch.hpp"
#include "memory/store.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "script_runtime/script_runtime.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "test_support.hpp"
#include "tools/builtins.hpp"
#include "util/fs.hpp"

using util::json::Json;
namespace kind = registry::kind;

namespace {

struct StoreTools : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::vector<std::pair<std::string, Json>> events;
  events::Subscription window;

  StoreTools() {
    tools::install_builtin_handlers(*ctx);
    window = ctx->events.subscribe_all([this](const std::string& n, const Json& p) { events.emplace_back(n, p); });
  }

  Result<Json> call(std::string_view tool, const Json& params, std::optional<std::string> session = std::nullopt,
                    std::string_view by = "ai-self") {
    return registry::builtin_invoke(*ctx, tool, params, by, session);
  }
  template <class T>
  std::vector<T> on_disk(const char* file) {
    return state::peek_json<std::vector<T>>(dir.path() / file).value_or(std::vector<T>{});
  }
  std::vector<std::string> todo_texts() {
    std::vector<std::string> out;
    for (const auto& t : on_disk<goal::Todo>("todos.json")) out.push_back(t.content + ":" + t.status);
    return out;
  }
};

}  // namespace

// ---- plan, plan_update, todo_write ---------------------------------------------------------------

TEST_F(StoreTools, PlanCreatesTheGoalAndItsStringSteps) {
  auto r = call("plan", Json::parse(R"({"goal": "  Ship  ", "steps": ["a", 5, " ", "b"]})"), "s1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"goal", "Ship"}, {"goal_id", "1"}, {"todos", 2}}));
  auto goals = on_disk<goal::Goal>("goals.json");
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0].source, "ai-self");
  EXPECT_EQ(goals[0].session_id, "s1");
  EXPECT_EQ(goals[0].detail, "");
  auto todos = on_disk<goal::Todo>("todos.json");
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[1].content, "b");
  EXPECT_EQ(todos[1].goal_id, "1");
  EXPECT_EQ(todos[1].session_id, "s1");

  for (const Json& steps : {Json(nullptr), Json("a, b"), Json::object()}) {
    Json params = {{"goal", "g"}};
    if (!steps.is_null()) params["steps"] = steps;
    auto alone = call("plan", params);
    ASSERT_TRUE(alone);
    EXPECT_EQ((*alone)["todos"], 0);
  }
  EXPECT_EQ(on_disk<goal::Goal>("goals.json").back().session_id, std::nullopt);
  struct Bad {
    Json params;
    std::string_view error;
  };
  const Bad bad[] = {{Json::object(), "Missing parameter: goal"},
                     {Json{{"goal", 1}}, "Missing parameter: goal"},
                     {Json{{"goal", "   "}, {"steps", {"x"}}}, goal::kEmptyTitle}};
  for (const auto& b : bad) EXPECT_EQ(call("plan", b.params).error(), b.error) << b.params.dump();
  EXPECT_EQ(on_disk<goal::Goal>("goals.json").size(), 4u);
  EXPECT_EQ(on_disk<goal::Todo>("todos.json").size(), 2u);
  EXPECT_TRUE(events.empty());
}

TEST_F(StoreTools, PlanUpdateAppliesTodosBeforeTheGoalStatus) {
  ASSERT_TRUE(call("plan", Json::parse(R"({"goal": "g", "steps": ["a", "b"]})")));
  auto only_id = call("plan_update", Json{{"goal_id", "404"}});
  ASSERT_TRUE(only_id);
  EXPECT_EQ(*only_id, Json::parse(R"({"goal": null, "todos": [], "todos_updated": 0})"));

  // One call completes the last items and marks the goal achieved.
  auto r = call("plan_update", Json::parse(R"({"goal_id": "1", "goal_status": "Done",
      "todos": [{"id": "1", "status": "completed"}, {"id": "7"}, {"id": 2, "status": "done"},
                {"id": "9", "status": "done"}, {"id": "2", "status": "已完成"}, {"id": "1", "status": "later"},
                {"id": "", "status": "done"}, {"id": "2", "status": ""}, "x"]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"goal": {"id": "1", "status": "achieved", "title": "g"},
      "todos": [{"content": "a", "id": "1", "status": "completed"},
                {"error": "待办不存在", "id": "9"},
                {"content": "b", "id": "2", "status": "completed"},
                {"error": ")" + std::string(goal::kBadTodoStatus) + R"(", "id": "1"}],
      "todos_updated": 4})"));
  EXPECT_EQ(on_disk<goal::Goal>("goals.json")[0].status, "achieved");
  EXPECT_EQ(todo_texts(), (std::vector<std::string>{"a:completed", "b:completed"}));
}

TEST_F(StoreTools, PlanUpdateRefusals) {
  ASSERT_TRUE(call("plan", Json::parse(R"({"goal": "g", "steps": ["a", "b"]})")));
  const std::string goals = util::read_file(dir.path() / "goals.json").value_or("");
  struct Bad {
    const char* params;
    std::string error;
  };
  const Bad bad[] = {
      {R"({"goal_status": "done"})", "Missing parameter: goal_id"},
      {R"({"goal_id": 1, "goal_status": "done"})", "Missing parameter: goal_id"},
      // Refusals that no to-do change could lift leave the to-dos alone.
      {R"({"goal_id": "1", "goal_status": "", "todos": [{"id": "1", "status": "done"}]})",
       std::string(goal::kBadGoalStatus)},
      {R"({"goal_id": "8", "goal_status": "active", "todos": [{"id": "1", "status": "done"}]})",
       std::string(goal::kNoSuchGoal)},
  };
  for (const auto& b : bad) EXPECT_EQ(call("plan_update", Json::parse(b.params)).error(), b.error) << b.params;
  EXPECT_EQ(todo_texts(), (std::vector<std::string>{"a:pending", "b:pending"}));
  // "achieved" with an item still open: the store's refusal; the item changes of the call stay.
  auto open = call("plan_update", Json::parse(R"({"goal_id": "1", "goal_status": "achieved",
                                                  "todos": [{"id": "1", "status": "done"}]})"));
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("目标 1 下还有 1 条未完成待办"), std::string::npos) << open.error();
  // The answer says what stayed saved and what was refused, beside the refusal.
  EXPECT_NE(open.error().find("(goal 1 not changed; to-do changes saved: 1 → completed)"), std::string::npos)
      << open.error();
  auto mixed = call("plan_update", Json::parse(R"({"goal_id": "1", "goal_status": "achieved",
                                                   "todos": [{"id": "9", "status": "done"}, {"id": "1", "status": "done"}]})"));
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().ends_with(
      "(goal 1 not changed; to-do changes saved: 1 → completed; to-do changes refused: 9 (待办不存在))"))
      << mixed.error();
  EXPECT_EQ(util::read_file(dir.path() / "goals.json").value_or(""), goals);
  EXPECT_EQ(todo_texts(), (std::vector<std::string>{"a:completed", "b:pending"}));
  // A goal status of another type leaves the goal alone.
  auto typed = call("plan_update", Json{{"goal_id", "1"}, {"goal_status", 3}});
  ASSERT_TRUE(typed);
  EXPECT_TRUE((*typed)["goal"].is_null());
}

TEST_F(StoreTools, TodoWriteReplacesOneListOfTheCallingSession) {
  ASSERT_TRUE(call("plan", Json::parse(R"({"goal": "g", "steps": ["old"]})")));
  ASSERT_TRUE(call("todo_write", Json::parse(R"({"items": ["other session"]})"), "s2"));
  auto r = call("todo_write", Json::parse(R"({"items": ["x", {"content": "y", "status": "done"}, {"status": "pending"}]})"), "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"written", 2}}));
  EXPECT_EQ(todo_texts(), (std::vector<std::string>{"old:pending", "other session:pending", "x:pending", "y:completed"}));
  // Again for s1: its own list is replaced, nobody else's.
  ASSERT_TRUE(call("todo_write", Json::parse(R"({"goal_id": 5, "items": "not a list"})"), "s1"));
  EXPECT_EQ(todo_texts(), (std::vector<std::string>{"old:pending", "other session:pending"}));
  // A goal's list, with no items: emptied.
  auto cleared = call("todo_write", Json{{"goal_id", "1"}}, "s9");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (Json{{"written", 0}}));
  EXPECT_EQ(todo_texts(), (std::vector<std::string>{"other session:pending"}));
  auto todos = on_disk<goal::Todo>("todos.json");
  EXPECT_EQ(todos[0].session_id, "s2");
  EXPECT_EQ(todos[0].source, "ai-self");
}

// ---- add_tool, delete_tool, skill ----------------------------------------------------------------

TEST_F(StoreTools, AddToolCreatesAnInterpreterToolThatRunsWithPython) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  runtime::Runtime py;
  py.id = "python3-usr";
  py.name = "Python 3";
  py.path = "/usr/bin/python3";
  py.lang = "py";
  py.mode = "interpret";
  runtime::Runtime off = py;
  off.id = "paused";
  off.enabled = false;
  ctx->runtimes.set({py, off});
  script_runtime::install_interpreter_runner(*ctx);

  const std::string code = "import json, sys\np = json.load(sys.stdin)\nprint(json.dumps({'sum': p['a'] + p['b']}))\n";
  // "py" names no runtime: the first Python runtime stands in, and "py" is stored.
  auto r = call("add_tool", Json{{"name", "  Adder "}, {"description", " adds "}, {"runtime", "py"}, {"code", code}});
  ASSERT_TRUE(r) << r.error();
  const std::string id = (*r)["id"];
  EXPECT_EQ(*r, (Json{{"id", id}, {"registered", "Adder"}, {"runtime", "py"}}));
  auto tools = state::peek_json<std::vector<registry::ToolDef>>(dir.path() / "tools.json");
  ASSERT_TRUE(tools);
  const registry::ToolDef& made = tools->back();
  EXPECT_EQ(made.id, id);
  EXPECT_EQ(made.description, "adds");
  EXPECT_EQ(made.created_by, "ai-self");
  EXPECT_EQ(made.parameters, Json::parse(R"({"additionalProperties": true, "properties": {}, "type": "object"})"));
  ASSERT_TRUE(std::holds_alternative<kind::Interpreter>(made.kind));
  EXPECT_EQ(std::get<kind::Interpreter>(made.kind).runtime, "py");
  EXPECT_EQ(events.back().first, "tools-updated");

  auto run = registry::invoke(*ctx, id, Json{{"a", 2}, {"b", 40}}, "ai-self");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, (Json{{"sum", 42}}));

  // The same name in other letters replaces the model's own tool in place.
  ctx->tools.lock()->back().enabled = false;
  auto again = call("add_tool", Json{{"name", "ADDER"}, {"runtime", "python3-usr"}, {"code", "print(json.dumps(7))"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Json{{"id", id}, {"registered", "Adder"}, {"runtime", "python3-usr"}}));
  EXPECT_FALSE(ctx->tools.get().back().enabled);
  EXPECT_EQ(ctx->tools.get().size(), 21u);

  // Refusals.
  ASSERT_TRUE(registry::register_opts(*ctx, "users_tool", "", Json(nullptr), kind::Script{"return 1"}, "local-user", false));
  struct Bad {
    Json params;
    std::string error;
  };
  const Bad bad[] = {
      {Json{{"name", "x"}, {"runtime", "py"}}, "add_tool requires name / runtime / code parameters"},
      {Json{{"name", "x"}, {"runtime", 3}, {"code", "1"}}, "add_tool requires name / runtime / code parameters"},
      {Json{{"name", ""}, {"runtime", "py"}, {"code", "1"}}, "add_tool requires name / runtime / code parameters"},
      {Json{{"name", "x"}, {"runtime", "ruby"}, {"code", "1"}},
       "Interpreter `ruby` is not registered; refresh the runtime detection on the Tools page first"},
      {Json{{"name", "x"}, {"runtime", "paused"}, {"code", "1"}}, "Interpreter `paused` is paused; cannot be used for a new tool"},
      {Json{{"name", "   "}, {"runtime", "py"}, {"code", "1"}}, "Tool name cannot be empty"},
      {Json{{"name", "SHELL"}, {"runtime", "py"}, {"code", "1"}},
       "Tool `SHELL` is a system/remote tool and cannot be overwritten; choose a different name"},
      {Json{{"name", "Users_Tool"}, {"runtime", "py"}, {"code", "1"}},
       "Tool `users_tool` was not created by the model and cannot be overwritten; choose a different name"},
  };
  const std::string before = util::read_file(dir.path() / "tools.json").value_or("");
  for (const auto& b : bad) EXPECT_EQ(call("add_tool", b.params).error(), b.error) << b.params.dump();
  EXPECT_EQ(util::read_file(dir.path() / "tools.json").value_or(""), before);
}

TEST_F(StoreTools, DeleteToolTakesOnlyCodeTools) {
  auto mine = registry::register_opts(*ctx, "Calc", "", Json(nullptr), kind::Interpreter{"py", "1"}, "ai-self", false);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(registry::register_opts(*ctx, "hook", "d", Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}},
                                      kind::Remote{"http://127.0.0.1:1"}, "local-user", false));
  struct Bad {
    Json params;
    std::string error;
  };
  const Bad bad[] = {
      {Json::object(), "delete_tool requires the name parameter"},
      {Json{{"name", " \t"}}, "delete_tool requires the name parameter"},
      {Json{{"name", 5}}, "delete_tool requires the name parameter"},
      {Json{{"name", " nothing "}}, "Tool `nothing` does not exist"},
      {Json{{"name", "Shell"}}, "Tool `Shell` is a system/remote tool and cannot be deleted"},
      {Json{{"name", "HOOK"}}, "Tool `HOOK` is a system/remote tool and cannot be deleted"},
  };
  for (const auto& b : bad) EXPECT_EQ(call("delete_tool", b.params).error(), b.error) << b.params.dump();
  EXPECT_EQ(ctx->tools.get().size(), 22u);
  auto r = call("delete_tool", Json{{"name", "  cALC \n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"deleted", "Calc"}, {"id", mine->id}}));
  auto tools = state::peek_json<std::vector<registry::ToolDef>>(dir.path() / "tools.json");
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 21u);
  EXPECT_EQ(tools->back().name, "hook");
}

TEST_F(StoreTools, SkillSavesAndSearchesNewestFirst) {
  struct Save {
    const char* name;
    const char* summary;
  };
  for (const Save& s : std::initializer_list<Save>{{"Deploy", "push the build"},
                                                   {"ÄRGER", "Streit schlichten"},
                                                   {"notes", "write ÄRGER down"},
                                                   {"spaces", "x  y"}}) {
    auto r = call("skill", Json{{"action", "save"}, {"name", s.name}, {"summary", s.summary}}, std::nullopt, "host");
    ASSERT_TRUE(r) << r.error();
  }
  auto replaced = call("skill", Json{{"action", "save"}, {"name", "  dePLOY "}, {"summary", " ship it "}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (Json{{"id", "5"}, {"saved", "dePLOY"}}));
  auto names = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& s : r["skills"]) out.push_back(s["name"]);
    return out;
  };
  struct Query {
    Json params;
    std::vector<std::string> names;
  };
  const Query queries[] = {
      {Json::object(), {"dePLOY", "spaces", "notes", "ÄRGER"}},
      {Json{{"action", 7}, {"query", "ärger"}}, {"notes", "ÄRGER"}},  // full Unicode lower-casing
      {Json{{"action", "search"}, {"query", "SHIP"}}, {"dePLOY"}},
      {Json{{"query", " y "}}, {}},
      {Json{{"query", "  y"}}, {"spaces"}},
      {Json{{"query", "push"}}, {}},  // the replaced skill is gone
  };
  for (const auto& q : queries) {
    auto r = call("skill", q.params);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), q.names) << q.params.dump();
    EXPECT_EQ((*r)["count"], q.names.size());
  }
  auto hit = call("skill", Json{{"query", "ship"}});
  EXPECT_EQ((*hit)["skills"][0], (Json{{"name", "dePLOY"}, {"summary", "ship it"}, {"ts", ctx->skills.get().back().ts}}));
  EXPECT_EQ(ctx->skills.get()[0].source, "host");

  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(call("skill", Json{{"action", "save"}, {"name", "k" + std::to_string(i)}, {"summary", "match"}}));
  auto many = call("skill", Json{{"query", "MATCH"}});
  EXPECT_EQ((*many)["count"], 20);
  EXPECT_EQ((*many)["skills"][0]["name"], "k24");
  EXPECT_EQ((*many)["skills"][19]["name"], "k5");

  EXPECT_EQ(call("skill", Json{{"action", "Save"}}).error(), "skill action must be save or search, got `Save`");
  for (const Json& p : {Json{{"action", "save"}, {"name", "n"}}, Json{{"action", "save"}, {"name", " "}, {"summary", "s"}},
                        Json{{"action", "save"}, {"name", "n"}, {"summary", 1}}})
    EXPECT_EQ(call("skill", p).error(), "skill(save) requires name and summary") << p.dump();
  // Saved late, but saved.
  ctx->memory_store.persist();
  EXPECT_EQ(on_disk<memory::Skill>("skills.json").size(), 29u);
}

// ---- truncate_history, compact_history -----------------------------------------------------------

namespace {

struct History : StoreTools {
  std::string sid;
  History() {
    auto s = session::Session::make("t");
    sid = s.id;
    s.updated = "2000-01-01 00:00:00";
    ctx->sessions.lock()->sessions.push_back(std::move(s));
  }
  void fill(int n) {
    auto st = ctx->sessions.lock();
    auto& msgs = st->get_mut(sid)->messages;
    msgs.clear();
    for (int i = 1; i <= n; ++i) msgs.push_back(i % 2 ? ai::ChatMessage::user("m" + std::to_string(i)) : ai::ChatMessage::assistant("m" + std::to_string(i)));
    st->get_mut(sid)->updated = "2000-01-01 00:00:00";
  }
  std::vector<std::string> saved() {
    std::vector<std::string> out;
    auto store = session::read_json(dir.path() / "sessions.json");
    if (!store) return {"<no file>"};
    for (auto& s : store->sessions)
      if (s.id == sid)
        for (auto& m : s.messages) out.push_back(m.role + ":" + m.content);
    return out;
  }
};

}  // namespace

TEST_F(History, TruncateKeepsTheNewestAndSavesOnlyAChange) {
  struct Case {
    Json params;
    int messages;
    int dropped, kept;
  };
  const Case cases[] = {
      {Json::object(), 30, 18, 12},
      {Json{{"keep", 0}}, 5, 3, 2},
      {Json{{"keep", 1}}, 5, 3, 2},
      {Json{{"keep", 2}}, 5, 3, 2},
      {Json{{"keep", 4}}, 5, 1, 4},
      {Json{{"keep", -5}}, 14, 2, 12},
      {Json{{"keep", 3.5}}, 14, 2, 12},
      {Json{{"keep", "3"}}, 14, 2, 12},
      {Json{{"keep", 12}}, 10, 0, 10},
  };
  for (const auto& c : cases) {
    fill(c.messages);
    events.clear();
    std::filesystem::remove(dir.path() / "sessions.json");
    auto r = call("truncate_history", c.params, sid);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"dropped", c.dropped}, {"kept", c.kept}, {"truncated", true}})) << c.params.dump();
    auto s = ctx->sessions.lock()->get_mut(sid);
    ASSERT_EQ(s->messages.size(), size_t(c.kept));
    EXPECT_EQ(s->messages.back().content, "m" + std::to_string(c.messages));
    if (c.dropped > 0) {
      EXPECT_EQ(saved().front(), s->messages.front().role + ":" + s->messages.front().content);
      EXPECT_NE(s->updated, "2000-01-01 00:00:00");
      EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"sessions-updated", Json(sid)}}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions.json"));
      EXPECT_EQ(s->updated, "2000-01-01 00:00:00");
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(History, CompactPutsTheSummaryBeforeTheLastTwo) {
  const std::string lead =
      "(Prior conversation has been compacted into a summary; continue based on the summary and the messages below.)\n"
      "History summary: ";
  struct Case {
    int messages;
    int dropped, kept;
  };
  for (const Case c : {Case{10, 8, 3}, Case{1, 0, 2}, Case{0, 0, 1}}) {
    fill(c.messages);
    events.clear();
    auto r = call("compact_history", Json{{"summary", "  we did X \n"}}, sid);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"compacted", true}, {"dropped", c.dropped}, {"kept", c.kept}}));
    std::vector<std::string> expected = {"user:" + lead + "we did X"};
    for (int i = std::max(1, c.messages - 1); i <= c.messages; ++i)
      expected.push_back((i % 2 ? "user:m" : "assistant:m") + std::to_string(i));
    EXPECT_EQ(saved(), expected);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"sessions-updated", Json(sid)}}));
    EXPECT_TRUE(ctx->sessions.lock()->get_mut(sid)->messages.front().ts.has_value());
  }
  // A second compaction drops the first summary and keeps the two after it.
  fill(40);
  ASSERT_TRUE(call("compact_history", Json{{"summary", "one"}}, sid));
  ASSERT_TRUE(call("compact_history", Json{{"summary", "two"}}, sid));
  EXPECT_EQ(saved(), (std::vector<std::string>{"user:" + lead + "two", "user:m39", "assistant:m40"}));
}

TEST_F(History, RefusalsChangeNothing) {
  fill(5);
  const std::string compact_missing =
      "compact_history requires the summary parameter (a complete summary of the prior conversation)";
  struct Case {
    const char* tool;
    Json params;
    std::optional<std::string> session;
    std::string error;
  };
  const Case cases[] = {
      {"truncate_history", Json{{"keep", 2}}, std::nullopt, "Cannot determine the current session"},
      {"compact_history", Json::object(), std::nullopt, "Cannot determine the current session"},
      {"compact_history", Json{{"summary", " \n "}}, sid, compact_missing},
      {"compact_history", Json{{"summary", 5}}, sid, compact_missing},
      {"compact_history", Json{{"summary", " \n "}}, "nope", compact_missing},
      {"compact_history", Json{{"summary", "s"}}, "nope", "Session not found"},
      {"truncate_history", Json{{"keep", 2}}, std::string(sid.size(), '0'), "Session not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.params, c.session).error(), c.error) << c.tool << c.params.dump();
  EXPECT_EQ(ctx->sessions.lock()->get_mut(sid)->messages.size(), 5u);
  EXPECT_TRUE(events.empty());
}
