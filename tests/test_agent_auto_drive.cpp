// Auto-drive against the fake provider, scripted turn by turn, with a goal and its to-do items:
// the generated messages, every rule that stops the loop, the budget and the summary turn.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/auto_drive.hpp"
#include "agent/session_append.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

constexpr const char* kPixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";

struct AutoDrive : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  events::Subscription front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  fakes::FakeProvider fake;
  std::string sid;
  agent::AutoDriveOptions fast;

  AutoDrive() {
    fake.start();
    auto s = session::Session::make("新对话");
    sid = s.id;
    ctx->sessions.lock()->sessions.push_back(std::move(s));
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
    fast.pause = 20ms;
  }

  // A goal of the session with items (content, status).
  std::string goal_with(std::vector<std::pair<std::string, std::string>> items,
                        std::optional<std::string> session = std::nullopt) {
    auto g = goal::create_goal(ctx->goal_store, "Ship it", "", "user", session ? session : sid);
    EXPECT_TRUE(g) << g.error();
    for (const auto& [content, status] : items) {
      auto t = goal::add_todo(ctx->goal_store, g->id, content, "user", sid);
      EXPECT_TRUE(t) << t.error();
      if (status != "pending") { EXPECT_TRUE(goal::update_todo_status(ctx->goal_store, t->id, status)); }
    }
    return g->id;
  }

  void replies(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) fake.push(fakes::FakeReply::with_text(t));
  }

  // The user message that each provider request ended with.
  std::vector<Json> sent_user_messages() {
    std::vector<Json> out;
    for (const auto& r : fake.requests_to("/v1/chat/completions")) out.push_back(r.json()["messages"].back()["content"]);
    return out;
  }

  std::string goal_status(const std::string& id) {
    for (const auto& g : *ctx->goals.lock())
      if (g.id == id) return g.status;
    return "";
  }
};

}  // namespace

TEST_F(AutoDrive, GeneratedMessageNamesTheNextItemAndWaitStops) {
  goal_with({{"write the parser", "completed"}, {"test the parser", "in_progress"}, {"ship", "pending"}});
  replies({"Parser written.", "  [WAIT] which license?"});
  auto out = agent::chat_turn_auto(ctx, sid, "Go", {kPixel}, fast);
  ASSERT_TRUE(out) << out.error();
  const auto sent = sent_user_messages();
  ASSERT_EQ(sent.size(), 2u);
  // The user's image goes with the first turn only.
  EXPECT_TRUE(sent[0].is_array()) << sent[0].dump();
  EXPECT_EQ(sent[1],
            "继续（自动推进）：目标「Ship it」尚未完成（待办 1/3）。下一步：「test the parser」。请执行这一步。"
            "全部完成后调用 plan_update(goal_status=achieved) 将目标标记为 achieved。"
            "若必须等用户决策或输入才能继续，回复以 [WAIT] 开头并说明需要什么。");
  EXPECT_EQ(out->back().content, "[WAIT] which license?");
}

TEST_F(AutoDrive, StopRulesOfTheDecision) {
  const std::string g = goal_with({{"a", "pending"}});
  struct Case {
    const char* name;
    std::string reply, previous;
    std::optional<uint32_t> previous_completed;
    bool goes_on;
  };
  const Case cases[] = {
      {"plain reply", "working", "", std::nullopt, true},
      {"wait after blanks", " \n[WAIT] need a key", "", std::nullopt, false},
      {"wait in lower case", "[wait] not a marker", "", std::nullopt, true},
      {"repetition note inside", "done so far [repetition-guard] repeated", "", std::nullopt, false},
      {"tool loop note", "x\n\n[tool-loop-guard] stopped after 20 tool rounds (limit 20).", "", std::nullopt, false},
      {"same reply, no progress", "same", "same", 0, false},
      {"same reply, count unknown", "same", "same", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = agent::auto_drive_next(*ctx, sid, c.reply, c.previous, c.previous_completed);
    EXPECT_EQ(next.has_value(), c.goes_on);
  }
  // An item completed since the last message lets the same reply go on.
  const std::string item = ctx->todos.lock()->front().id;
  ASSERT_TRUE(goal::update_todo_status(ctx->goal_store, item, "completed"));
  EXPECT_TRUE(agent::auto_drive_next(*ctx, sid, "same", "same", 0));
  // Goals of other sessions, and those without one, are not driven.
  EXPECT_FALSE(agent::auto_drive_next(*ctx, "other", "working", "", std::nullopt));
  EXPECT_FALSE(agent::auto_drive_next(*ctx, "", "working", "", std::nullopt));
  EXPECT_EQ(goal_status(g), "achieved");  // the last decision found nothing left
}

TEST_F(AutoDrive, AchievedGoalGetsOneSummaryTurn) {
  const std::string g = goal_with({{"only step", "completed"}});
  replies({"All done.", "Summary: shipped.", "never asked"});
  auto out = agent::chat_turn_auto(ctx, sid, "Finish", {}, fast);
  ASSERT_TRUE(out) << out.error();
  const auto sent = sent_user_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1],
            "继续（自动推进）：目标「Ship it」尚未完成（待办 1/1）。所有待办均已完成，本目标已自动标记为 achieved。"
            "请简要总结成果。全部完成后调用 plan_update(goal_status=achieved) 将目标标记为 achieved。"
            "若必须等用户决策或输入才能继续，回复以 [WAIT] 开头并说明需要什么。");
  EXPECT_EQ(goal_status(g), "achieved");
  EXPECT_EQ(out->back().content, "Summary: shipped.");
}

TEST_F(AutoDrive, BudgetOfGeneratedTurnsIsRenewedByTheUser) {
  goal_with({{"endless", "pending"}});
  fake.set_default(fakes::FakeReply::with_text("unused"));
  for (int i = 0; i < 60; ++i) fake.push(fakes::FakeReply::with_text("step " + std::to_string(i)));
  fast.pause = 1ms;
  auto out = agent::chat_turn_auto(ctx, sid, "Work", {}, fast);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u + agent::kAutoDriveBudget);

  // A turn the system starts (a job's report) does not renew the budget; the user's next one does.
  fake.clear_requests();
  agent::AutoDriveOptions system = fast;
  system.from_user = false;
  ASSERT_TRUE(agent::chat_turn_auto(ctx, sid, "job finished", {}, system));
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);
  fake.clear_requests();
  ASSERT_TRUE(agent::chat_turn_auto(ctx, sid, "More", {}, fast));
  EXPECT_GT(fake.requests_to("/v1/chat/completions").size(), 20u);
}

TEST_F(AutoDrive, SwitchOffAndFailedTurnsEndTheLoop) {
  goal_with({{"a", "pending"}});
  ctx->config.lock()->auto_drive = false;
  replies({"one"});
  ASSERT_TRUE(agent::chat_turn_auto(ctx, sid, "Go", {}, fast));
  EXPECT_EQ(sent_user_messages().size(), 1u);

  ctx->config.lock()->auto_drive = true;
  fake.clear_requests();
  fake.push(fakes::FakeReply::with_text("fine"));
  fake.set_default(fakes::FakeReply::error(401));
  auto out = agent::chat_turn_auto(ctx, sid, "Go", {}, fast);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("401"), std::string::npos) << out.error();
  EXPECT_TRUE(sent_user_messages()[1].get<std::string>().starts_with("继续（自动推进）"));
}

TEST_F(AutoDrive, StopDuringThePauseEndsTheLoop) {
  goal_with({{"a", "pending"}});
  replies({"first", "second"});
  std::promise<void> first_done;
  bool once = false;
  auto sub = ctx->events.subscribe("drive", [&](const std::string&, const Json& e) {
    if (e.value("type", "") == "final" && !once) {
      once = true;
      first_done.set_value();
    }
  });
  agent::AutoDriveOptions slow = fast;
  slow.pause = 60s;
  auto loop = std::async(std::launch::async,
                         [&] { return agent::chat_turn_stream_auto(ctx, sid, "Go", {}, "drive", slow); });
  ASSERT_EQ(first_done.get_future().wait_for(30s), std::future_status::ready);
  // The flag may be registered a moment after the turn's "final".
  const auto t0 = std::chrono::steady_clock::now();
  bool stopped = false;
  for (int i = 0; i < 500 && !stopped; ++i) {
    stopped = agent::request_stop(ctx->turns, sid);
    if (!stopped) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(stopped);
  auto out = loop.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not the pause's 60 s
  EXPECT_EQ(sent_user_messages().size(), 1u);
  EXPECT_EQ(out->back().content, "first");
  EXPECT_FALSE(agent::request_stop(ctx->turns, sid));  // the loop's flag is gone
}

TEST_F(AutoDrive, AStopDuringOrAtTheEndOfATurnEndsTheLoopInBothProtocols) {
  goal_with({{"a", "pending"}, {"b", "pending"}});
  // The loop the terminal runs: streamed turns whose events go to the caller.
  auto run_loop = [&](const agent::StreamSink& sink) {
    auto one = [&](std::string_view m, const std::vector<std::string>& imgs, const agent::TurnOptions& o) {
      return agent::stream_turn(ctx, sid, m, imgs, sink, o);
    };
    return agent::auto_drive(ctx, sid, "Go", {}, one, fast);
  };
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    ctx->config.lock()->compat_mode = !native;

    // A stop while the answer streams ends the turn and the loop: no generated turn follows.
    fake.clear_requests();
    auto slow = fakes::FakeReply::with_text("one two three four five six seven eight nine ten");
    slow.chunk_delay = 300ms;
    fake.push(slow);  // a generated turn would get the default answer
    bool asked = false;
    auto out = run_loop([&](const Json& e) {
      if (e.value("type", "") == "delta" && !asked) asked = agent::request_stop(ctx->turns, sid);
    });
    EXPECT_TRUE(asked);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "对话已中断");
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);

    // A stop that comes as a turn ends (its "final" already sent) still reaches the loop.
    fake.clear_requests();
    replies({"first answer"});
    asked = false;
    auto ended = run_loop([&](const Json& e) {
      if (e.value("type", "") == "final" && !asked) asked = agent::request_stop(ctx->turns, sid);
    });
    EXPECT_TRUE(asked);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->back().content, "first answer");
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);
    EXPECT_FALSE(agent::request_stop(ctx->turns, sid));  // nothing of the loop stays registered
  }
}
