// Goals and to-do items: status words, short ids, the operations and their error texts, against
// the real stores of a temporary data directory.
#include <gtest/gtest.h>

#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using util::json::Json;

namespace {

struct Goals : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  std::string file(const char* name) { return util::read_file(dir.path() / name).value_or("<missing>"); }
  std::vector<goal::Todo> todos_on_disk() {
    return state::peek_json<std::vector<goal::Todo>>(dir.path() / "todos.json").value_or(std::vector<goal::Todo>{});
  }
  std::vector<std::pair<std::string, std::string>> todo_list() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : ctx->todos.get()) out.emplace_back(t.content, t.status);
    return out;
  }
};

}  // namespace

TEST(GoalWords, StatusSynonymsOfGoalsAndTodos) {
  struct Case {
    const char* word;
    std::optional<std::string> goal, todo;
  };
  const Case cases[] = {
      {"active", "active", "in_progress"},
      {"doing", "active", "in_progress"},
      {"In Progress", "active", "in_progress"},
      {"in_progress", "active", "in_progress"},
      {"进行中", "active", "in_progress"},
      {"执行中", "active", "in_progress"},
      {"  DONE \n", "achieved", "completed"},
      {"Completed", "achieved", "completed"},
      {"complete", "achieved", "completed"},
      {"finished", "achieved", "completed"},
      {"achieved", "achieved", "completed"},
      {"完成", "achieved", "completed"},
      {"已完成", "achieved", "completed"},
      {"已达成", "achieved", {}},
      {"成功", {}, "completed"},
      {"abandoned", "abandoned", {}},
      {"canceled", "abandoned", {}},
      {"Cancelled", "abandoned", {}},
      {"放弃", "abandoned", {}},
      {"取消", "abandoned", {}},
      {"已放弃", "abandoned", {}},
      {"已取消", "abandoned", {}},
      {"pending", {}, "pending"},
      {"todo", {}, "pending"},
      {"TO_DO", {}, "pending"},
      {"待办", {}, "pending"},
      {"未开始", {}, "pending"},
      {"待处理", {}, "pending"},
      {"", {}, {}},
      {"in-progress", {}, {}},
      {"donee", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goal::normalize_goal_status(c.word), c.goal) << c.word;
    EXPECT_EQ(goal::normalize_todo_status(c.word), c.todo) << c.word;
  }
}

TEST(GoalWords, ShortIds) {
  struct Case {
    std::vector<std::string> ids;
    std::string next;
  };
  const Case cases[] = {
      {{}, "1"},
      {{"1", "3", "x"}, "4"},
      {{"+5", "007"}, "8"},
      {{"007", "x1"}, "8"},
      {{"-3", "1.5", "", "+", "++2", " 4"}, "1"},
      {{"18446744073709551616", "2"}, "3"},  // too large for 8 bytes: ignored
      {{"18446744073709551614"}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(goal::next_short_id(c.ids), c.next) << c.ids.size();
}

TEST_F(Goals, RefusalsCarryTheirTextsAndWriteNothing) {
  auto g = goal::create_goal(ctx->goal_store, "g", "", "user", std::nullopt);
  ASSERT_TRUE(g);
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g->id, "open", "user", std::nullopt));
  const std::string goals_before = file("goals.json"), todos_before = file("todos.json");
  struct Case {
    std::string what;
    std::function<std::string()> call;
    std::string_view error;
  };
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error(); };
  const Case cases[] = {
      {"blank title", [&] { return err(goal::create_goal(ctx->goal_store, " \u3000 ", "d", "u", std::nullopt)); }, goal::kEmptyTitle},
      {"blank content", [&] { return err(goal::add_todo(ctx->goal_store, std::nullopt, " \t", "u", std::nullopt)); }, goal::kEmptyContent},
      {"unknown goal", [&] { return err(goal::add_todo(ctx->goal_store, "9", "x", "u", std::nullopt)); }, goal::kNoSuchGoalForTodo},
      {"goal id not trimmed", [&] { return err(goal::add_todo(ctx->goal_store, " 1", "x", "u", std::nullopt)); }, goal::kNoSuchGoalForTodo},
      {"goal word for to-do", [&] { return err(goal::update_todo_status(ctx->goal_store, "1", "abandoned")); }, goal::kBadTodoStatus},
      {"unknown item", [&] { return err(goal::update_todo_status(ctx->goal_store, "9", "done")); }, goal::kNoSuchTodo},
      {"to-do word for goal", [&] { return err(goal::update_goal_status(ctx->goal_store, "1", "todo")); }, goal::kBadGoalStatus},
      {"empty word", [&] { return err(goal::update_goal_status(ctx->goal_store, "1", "")); }, goal::kBadGoalStatus},
      {"unknown goal status", [&] { return err(goal::update_goal_status(ctx->goal_store, "9", "active")); }, goal::kNoSuchGoal},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.error) << c.what;
  // "achieved" with an open item names the goal and the count.
  EXPECT_EQ(err(goal::update_goal_status(ctx->goal_store, "1", "done")),
            "目标 1 下还有 1 条未完成待办，不能标记 achieved；请先逐条完成并标记待办（或把目标改为 abandoned 放弃）");
  EXPECT_EQ(file("goals.json"), goals_before);
  EXPECT_EQ(file("todos.json"), todos_before);
  EXPECT_EQ(ctx->goals.get()[0].status, "active");
}

TEST_F(Goals, AchievedNeedsEveryItemExactlyCompleted) {
  auto g = goal::create_goal(ctx->goal_store, "  ship it  ", " why ", "ai-self", "s1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "ship it");
  EXPECT_EQ(g->detail, "why");
  EXPECT_EQ(g->ts, g->updated_ts);
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g->id, "a", "ai-self", "s1"));
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g->id, "b", "ai-self", "s1"));
  ASSERT_TRUE(goal::update_todo_status(ctx->goal_store, "1", "完成"));
  auto refused = goal::update_goal_status(ctx->goal_store, g->id, "achieved");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("还有 1 条"), std::string::npos);
  // A status written into the file by hand that is not exactly "completed" counts as open.
  ctx->todos.lock()->at(1).status = "Completed";
  EXPECT_FALSE(goal::update_goal_status(ctx->goal_store, g->id, "achieved"));
  // Unfinished items of a goal id that names no goal: the refusal comes first.
  EXPECT_EQ(goal::update_goal_status(ctx->goal_store, "7", "achieved").error(), goal::kNoSuchGoal);
  ctx->todos.lock()->push_back(goal::Todo{"3", "t", "7", "x", "pending", "u", std::nullopt});
  EXPECT_NE(goal::update_goal_status(ctx->goal_store, "7", "achieved").error().find("目标 7 下还有 1 条"), std::string::npos);

  ASSERT_TRUE(goal::update_todo_status(ctx->goal_store, "2", "DONE"));
  ctx->goals.lock()->at(0).updated_ts = "2000-01-01 00:00:00";
  auto ok = goal::update_goal_status(ctx->goal_store, g->id, " Completed ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, "achieved");
  EXPECT_NE(ok->updated_ts, "2000-01-01 00:00:00");
  auto on_disk = state::peek_json<std::vector<goal::Goal>>(dir.path() / "goals.json");
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)[0].status, "achieved");
  EXPECT_EQ((*on_disk)[0].session_id, "s1");
  // A goal without items is achieved at once; any status may follow any other.
  auto empty = goal::create_goal(ctx->goal_store, "e", "", "u", std::nullopt);
  EXPECT_TRUE(goal::update_goal_status(ctx->goal_store, empty->id, "achieved"));
  EXPECT_EQ(goal::update_goal_status(ctx->goal_store, empty->id, "进行中")->status, "active");
}

TEST_F(Goals, RemovalAndIdsAfterIt) {
  auto g = goal::create_goal(ctx->goal_store, "g", "", "u", std::nullopt);
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g->id, "a", "u", std::nullopt));
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, std::nullopt, "free", "u", std::nullopt));
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g->id, "b", "u", std::nullopt));
  goal::remove_goal(ctx->goal_store, g->id);
  EXPECT_TRUE(ctx->goals.get().empty());
  EXPECT_EQ(todo_list(), (std::vector<std::pair<std::string, std::string>>{{"free", "pending"}}));
  EXPECT_EQ(file("goals.json"), "[]");
  // A removed goal cannot take new items.
  EXPECT_EQ(goal::add_todo(ctx->goal_store, g->id, "x", "u", std::nullopt).error(), goal::kNoSuchGoalForTodo);
  const std::string before = file("todos.json");
  goal::remove_goal(ctx->goal_store, "42");
  EXPECT_EQ(file("todos.json"), before);

  // Ids: the largest freed id comes back, a smaller one does not.
  EXPECT_EQ(goal::add_todo(ctx->goal_store, std::nullopt, "n", "u", std::nullopt)->id, "3");  // ids now 2, 3
  goal::remove_todo(ctx->goal_store, "3");
  EXPECT_EQ(goal::add_todo(ctx->goal_store, std::nullopt, "again", "u", std::nullopt)->id, "3");
  goal::remove_todo(ctx->goal_store, "2");
  EXPECT_EQ(goal::add_todo(ctx->goal_store, std::nullopt, "next", "u", std::nullopt)->id, "4");
}

TEST_F(Goals, RewriteReplacesOneListOnly) {
  auto g = goal::create_goal(ctx->goal_store, "g", "", "u", std::nullopt);
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g->id, "old", "u", std::nullopt));
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, std::nullopt, "mine", "u", "s1"));
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, std::nullopt, "theirs", "u", "s2"));
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, std::nullopt, "nobody's", "u", std::nullopt));
  const Json items = Json::parse(R"(["  a  ", {"content": "b", "status": "done"}, {"content": "   "}, 5,
                                     {"content": "c", "status": "later"}, {"content": "d", "status": 3}, null])");
  EXPECT_EQ(goal::rewrite_todos(ctx->goal_store, g->id, items, "ai-self", "s1"), 4u);
  EXPECT_EQ(todo_list(), (std::vector<std::pair<std::string, std::string>>{{"mine", "pending"},
                                                                           {"theirs", "pending"},
                                                                           {"nobody's", "pending"},
                                                                           {"a", "pending"},
                                                                           {"b", "completed"},
                                                                           {"c", "pending"},
                                                                           {"d", "pending"}}));
  EXPECT_EQ(ctx->todos.get().back().goal_id, g->id);
  EXPECT_EQ(ctx->todos.get().back().source, "ai-self");
  // Without a goal: only the goal-less items of the same session are replaced.
  EXPECT_EQ(goal::rewrite_todos(ctx->goal_store, std::nullopt, Json::array({"new"}), "ai-self", "s1"), 1u);
  EXPECT_EQ(goal::rewrite_todos(ctx->goal_store, std::nullopt, Json::array(), "ai-self", std::nullopt), 0u);
  std::vector<std::string> left;
  for (const auto& t : todos_on_disk()) left.push_back(t.content);
  EXPECT_EQ(left, (std::vector<std::string>{"theirs", "a", "b", "c", "d", "new"}));
  // A goal that does not exist still gets its list.
  EXPECT_EQ(goal::rewrite_todos(ctx->goal_store, "99", Json::array({"x"}), "u", std::nullopt), 1u);
  EXPECT_EQ(goal::rewrite_todos(ctx->goal_store, g->id, Json::array({" ", Json::object()}), "u", std::nullopt), 0u);
  EXPECT_EQ(ctx->todos.get().size(), 3u);
}

TEST_F(Goals, RefreshFromDiskKeepsTheListsWhenAFileDoesNotRead) {
  auto g = goal::create_goal(ctx->goal_store, "kept", "", "u", std::nullopt);
  ASSERT_TRUE(util::write_atomic(dir.path() / "goals.json",
                                 R"([{"id":"1","ts":"t","title":"no updated_ts","detail":"","status":"active","source":"u"}])"));
  ASSERT_TRUE(util::write_atomic(dir.path() / "todos.json",
                                 R"([{"id":"8","ts":"t","content":"from disk","status":"pending","source":"u","extra":1}])"));
  goal::refresh_from_disk(ctx->goal_store);
  ASSERT_EQ(ctx->goals.get().size(), 1u);
  EXPECT_EQ(ctx->goals.get()[0].title, "kept");
  ASSERT_EQ(ctx->todos.get().size(), 1u);
  EXPECT_EQ(ctx->todos.get()[0].id, "8");
  EXPECT_EQ(ctx->todos.get()[0].goal_id, std::nullopt);
  // The file is written with both optional keys, as null.
  goal::persist(ctx->goal_store);
  EXPECT_EQ(file("todos.json").find(R"("goal_id":null)") != std::string::npos, true);
}
