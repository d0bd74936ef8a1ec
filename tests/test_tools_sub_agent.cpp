#include <gtest/gtest.h>

#include "agent/turn_table.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "ai/oneshot.hpp"
#include "app/turn_driver.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "registry/dispatch.hpp"
#include "registry/subagent.hpp"
#include "registry/subagent_table.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "tools/sub_agent.hpp"
#include "util/utf8.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

using Messages = std::vector<ai::ChatMessage>;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A context with the fake provider as its model and a sub-turn that works like the engine's
// turn: it stores the task, asks the model and stores the answer. A turn can be held at its
// start (`hold`) until released or stopped, and it can run code of the test inside it.
struct SubAgent : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  fakes::FakeProvider fake;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  bool hold = false;
  bool released = false;
  int started = 0;  // turns that have stored their task
  int running = 0;  // turns not yet returned
  int saw_stop = 0;
  std::function<void(const std::string& session_id, std::stop_token)> inside;
  std::optional<Messages> canned;
  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });

  void SetUp() override {
    fake.start();
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->backends.set_sub_turn([this](state::Ctx& c, const std::string& sid, const std::string& message,
                                      std::stop_token st) { return turn(c, sid, message, st); });
  }
  void TearDown() override {
    release();
    // Turns left behind by a run must end before the context goes.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 0; }));
  }

  Result<Messages> turn(state::Ctx& c, const std::string& sid, const std::string& message, std::stop_token st) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    struct Done {
      SubAgent* t;
      ~Done() {
        std::lock_guard lock(t->mu);
        --t->running;
        t->cv.notify_all();
      }
    } done{this};
    // Like a real turn: a stop flag for the session, checked with the token.
    auto flag = agent::register_interrupt(c.turns, sid);
    auto stopped = [&] { return st.stop_requested() || flag->load(); };
    {
      auto store = c.sessions.lock();
      store->get_mut(sid)->messages.push_back(ai::ChatMessage::user(message));
    }
    session::persist(c);
    {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      while (hold && !released && !stopped()) cv.wait_for(lock, 10ms);
      if (stopped()) {
        ++saw_stop;
        agent::clear_interrupt(c.turns, sid, flag);
        return std::unexpected<std::string>("对话已中断");
      }
    }
    agent::clear_interrupt(c.turns, sid, flag);
    if (inside) inside(sid, st);
    if (canned) return *canned;
    Messages history;
    {
      auto store = c.sessions.lock();
      history = store->get_mut(sid)->messages;
    }
    auto answer = ai::chat(c, history, st);
    if (!answer) return std::unexpected<std::string>(answer.error());
    {
      auto store = c.sessions.lock();
      auto* s = store->get_mut(sid);
      s->messages.push_back(ai::ChatMessage::assistant(*answer));
      history = s->messages;
    }
    session::persist(c);
    return history;
  }

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started >= n; }));
  }

  Result<Json> call(Json params, std::optional<std::string> session = {}, std::stop_token stop = {},
                    tools::SubAgentTiming timing = {}) {
    return tools::sub_agent_handler(std::move(timing))(*ctx, params, "ai-self", session, stop);
  }
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<session::Session> sessions() { return ctx->sessions.lock()->sessions; }
  // The pointer points into `all`: a temporary list would be gone before it is read.
  const session::Session* find(const std::vector<session::Session>&& all, const std::string& id) = delete;
  const session::Session* find(const std::vector<session::Session>& all, const std::string& id) {
    for (const auto& s : all)
      if (s.id == id) return &s;
    return nullptr;
  }
};

}  // namespace

TEST(SubAgentLimit, FollowsTheSettingWithinItsCeiling) {
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {20, 8}, {UINT32_MAX, 8}};
  for (auto [setting, limit] : cases) EXPECT_EQ(tools::sub_agent_limit(setting), limit) << setting;
}

TEST_F(SubAgent, RunsATurnInANewSessionAndReportsEachPhase) {
  fake.set_default(fakes::FakeReply::with_text("all done"));
  const std::string active = ctx->sessions.lock()->active;
  const std::string task = "  summarise " + repeat("é", 300);  // 602 bytes, sent untrimmed
  auto r = call(Json{{"task", task}}, "parent-1");
  ASSERT_TRUE(r) << r.error();

  const std::string sid = (*r)["session_id"];
  EXPECT_EQ(*r, (Json{{"session_id", sid},
                      {"final_answer", "all done"},
                      {"truncated", false},
                      {"note", "The sub-session keeps the full execution log; you may send follow-up questions to it"}}));

  // The sub-session is listed and saved, not made active, and holds the whole run.
  auto all = sessions();
  const auto* s = find(all, sid);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title, "子任务");
  ASSERT_EQ(s->messages.size(), 2u);
  EXPECT_EQ(s->messages[0].content, task);
  EXPECT_EQ(s->messages[1].content, "all done");
  EXPECT_EQ(ctx->sessions.lock()->active, active);
  auto on_disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(on_disk);
  EXPECT_NE(on_disk->get_mut(sid), nullptr);
  EXPECT_EQ(fake.last_request()->json()["messages"].back()["content"], task);

  // spawn, sessions-updated, start, done, sessions-updated; one run's events agree.
  auto ev = seen();
  ASSERT_EQ(ev.size(), 5u);
  const std::string preview = std::string(util::cut_bytes(task, 240)) + "…";
  const char* phases[] = {"spawn", nullptr, "start", "done", nullptr};
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    if (!phases[i]) {
      EXPECT_EQ(ev[i].first, "sessions-updated");
      EXPECT_EQ(ev[i].second, Json(sid));
      continue;
    }
    const Json& p = ev[i].second;
    EXPECT_EQ(ev[i].first, "subagent-lifecycle");
    EXPECT_EQ(p["phase"], phases[i]);
    EXPECT_EQ(p["session_id"], sid);
    EXPECT_EQ(p["parent"], "parent-1");
    EXPECT_EQ(p["title"], "子任务");
    EXPECT_EQ(p["depth"], 0);
    EXPECT_TRUE(p["at"].is_string());
  }
  EXPECT_EQ(ev[0].second["task"], preview);
  EXPECT_EQ(ev[2].second["task"], preview);
  EXPECT_EQ(ev[3].second["answer_chars"], 8);
  EXPECT_EQ(ev[3].second["truncated"], false);
  EXPECT_TRUE(ev[3].second["ms"].is_number_integer());

  // The run gave everything back.
  EXPECT_EQ(ctx->subagents.depth.load(), 0u);
  EXPECT_FALSE(registry::is_sub_session(*ctx, sid));
}

TEST_F(SubAgent, RefusalsChangeNothing) {
  struct Case {
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "Missing parameter: task"},
      {Json{{"task", 12}}, "Missing parameter: task"},
      {Json{{"task", " \n\t\u3000"}}, "task cannot be empty"},
      {Json::array(), "Missing parameter: task"},
  };
  const size_t before = sessions().size();
  for (const auto& c : cases) {
    auto r = call(c.params, "p");
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(ctx->subagents.depth.load(), 0u);
  }
  // A sub-session cannot start sub-agents, whatever it asks.
  registry::register_sub_session(*ctx, "sub-1");
  auto nested = call(Json{{"task", "x"}}, "sub-1");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), tools::kSubAgentNoNesting);
  EXPECT_EQ(sessions().size(), before);
  EXPECT_TRUE(seen().empty());
}

TEST_F(SubAgent, ATurnInsideASubSessionCannotNest) {
  fake.set_default(fakes::FakeReply::with_text("outer answer"));
  std::optional<Result<Json>> inner;
  size_t sessions_inside = 0;
  inside = [&](const std::string& sid, std::stop_token st) {
    // What the sub-agent's own model call of "sub_agent" reaches.
    inner = ctx->backends.builtin("sub_agent")(*ctx, Json{{"task", "deeper"}}, "ai-self", sid, st);
    sessions_inside = sessions().size();
  };
  tools::install_sub_agent_tool(*ctx);
  const size_t before = sessions().size();
  auto r = ctx->backends.builtin("sub_agent")(*ctx, Json{{"task", "outer"}, {"title", "Outer"}}, "ai-self", std::nullopt,
                                              {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error(), tools::kSubAgentNoNesting);
  EXPECT_EQ(sessions_inside, before + 1);
  EXPECT_EQ((*r)["final_answer"], "outer answer");
  for (const auto& [name, p] : seen()) {
    if (name == "subagent-lifecycle") {
      EXPECT_EQ(p["session_id"], (*r)["session_id"]);  // no event of a second run
      EXPECT_TRUE(p["parent"].is_null());
      EXPECT_EQ(p["title"], "Outer");
    }
  }
}

TEST_F(SubAgent, TitlesAsGivenAndAsStored) {
  struct Case {
    Json title;  // null: left out
    std::string in_events, stored;
  };
  const Case cases[] = {{nullptr, "子任务", "子任务"}, {"", "", "新对话"}, {42, "子任务", "子任务"}, {" Plan ", " Plan ", "Plan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.dump());
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    Json params = {{"task", "t"}};
    if (!c.title.is_null()) params["title"] = c.title;
    auto r = call(params);
    ASSERT_TRUE(r) << r.error();
    auto all = sessions();
    EXPECT_EQ(find(all, (*r)["session_id"])->title, c.stored);
    EXPECT_EQ(seen().front().second["title"], c.in_events);
  }
}

TEST_F(SubAgent, LongAnswersAreCutInCharacters) {
  struct Case {
    std::string answer;
    std::string returned;
    bool truncated;
  };
  const std::string cjk = repeat("中", 60000);
  const Case cases[] = {
      {cjk, cjk, false},
      {cjk + "文", cjk + "…", true},
      {repeat("a", 60001), repeat("a", 60000) + "…", true},
      {repeat("ab", 15000), repeat("ab", 15000), false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    fake.set_default(fakes::FakeReply::with_text(c.answer));
    auto r = call(Json{{"task", "write"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["final_answer"], c.returned);
    EXPECT_EQ((*r)["truncated"], c.truncated);
    if (c.truncated) {
      EXPECT_EQ((*r)["note"], "Answer truncated for length; see the sub-session for the full process and answer (you may "
                              "send follow-up questions to it)");
    }
    auto ev = seen();
    EXPECT_EQ(ev[3].second["answer_chars"], util::char_count(c.returned));
    // The sub-session keeps the whole answer.
    auto all = sessions();
    EXPECT_EQ(find(all, (*r)["session_id"])->messages.back().content, c.answer);
  }
}

TEST_F(SubAgent, TheAnswerIsTheLastAssistantTextWithContent) {
  auto msg = [](std::string role, std::string content) {
    ai::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  const std::pair<Messages, std::string> cases[] = {
      {{msg("user", "q"), msg("assistant", " first \n"), msg("tool", "out"), msg("assistant", " \n ")}, " first \n"},
      {{msg("user", "q"), msg("assistant", "a"), msg("assistant", "b")}, "b"},
      {{msg("user", "q"), msg("tool", "only")}, ""},
      {{}, ""},
  };
  for (const auto& [messages, answer] : cases) {
    EXPECT_EQ(tools::sub_agent_answer(messages), answer);
    canned = messages;
    auto r = call(Json{{"task", "t"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["final_answer"], answer);
    EXPECT_EQ((*r)["truncated"], false);
  }
}

TEST_F(SubAgent, AFailedTurnIsReportedWithItsSession) {
  fake.set_default(fakes::FakeReply::error(500, "{\"error\":{\"message\":\"boom\"}}"));
  auto r = call(Json{{"task", "t"}}, "p");
  ASSERT_FALSE(r);
  auto ev = seen();
  ASSERT_EQ(ev.size(), 5u);
  const std::string sid = ev[0].second["session_id"];
  EXPECT_TRUE(r.error().starts_with("Subtask failed: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (sub-session " + sid + " keeps the process log)")) << r.error();
  EXPECT_EQ(ev[3].second["phase"], "error");
  EXPECT_EQ(ev[3].second["error"], r.error());
  EXPECT_EQ(ctx->subagents.depth.load(), 0u);
  EXPECT_FALSE(registry::is_sub_session(*ctx, sid));
}

TEST_F(SubAgent, TheParallelLimitHoldsUnderRacingCalls) {
  hold = true;
  ctx->config.lock()->subagent_max = 20;  // counts as 8
  const size_t before = sessions().size();
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 14; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return call(Json{{"task", "t"}}, "p"); }));
  wait_started(8);
  // The refused calls return at once; the admitted ones wait for their turns.
  std::vector<std::string> refusals;
  std::vector<bool> ended(calls.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (refusals.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (ended[i] || calls[i].wait_for(0s) != std::future_status::ready) continue;
      ended[i] = true;
      auto r = calls[i].get();
      refusals.push_back(r ? std::string("admitted") : r.error());
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refusals, std::vector<std::string>(6, "已有 8 个子代理在跑（并行上限 8，可在设置里调整），等有位置再派生"));
  EXPECT_EQ(ctx->subagents.depth.load(), 8u);
  EXPECT_EQ(sessions().size(), before + 8);
  release();
  for (size_t i = 0; i < calls.size(); ++i)
    if (!ended[i]) {
      EXPECT_TRUE(calls[i].get());
    }
  EXPECT_EQ(ctx->subagents.depth.load(), 0u);

  // A setting of 0 still lets one run.
  ctx->config.lock()->subagent_max = 0;
  {
    std::lock_guard lock(mu);
    released = false;
  }
  auto first = std::async(std::launch::async, [this] { return call(Json{{"task", "t"}}, "p"); });
  wait_started(9);
  auto second = call(Json{{"task", "t"}}, "p");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有 1 个子代理在跑（并行上限 1，可在设置里调整），等有位置再派生");
  release();
  EXPECT_TRUE(first.get());
}

TEST_F(SubAgent, TheWaitEndsAtTheLimitOfTheInjectedClock) {
  hold = true;
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  tools::SubAgentTiming timing;
  timing.now = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); };
  timing.poll = 20ms;
  auto run = std::async(std::launch::async, [&] { return call(Json{{"task", "slow work"}}, "p", {}, timing); });
  wait_started(1);
  offset->store(899);
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);  // not yet
  offset->store(901);
  auto r = run.get();
  ASSERT_FALSE(r);
  auto ev = seen();
  const std::string sid = ev[0].second["session_id"];
  EXPECT_EQ(r.error(), "Subtask timed out (15 min). Sub-session " + sid +
                           " keeps the intermediate progress; you may keep waiting or inspect that session");
  EXPECT_EQ(ev[3].second["phase"], "error");
  EXPECT_EQ(ev[3].second["error"], r.error());
  EXPECT_GE(ev[3].second["ms"].get<int64_t>(), 900000);
  EXPECT_EQ(ev[4].first, "sessions-updated");
  // The progress stays; the abandoned turn was told to stop; everything was given back.
  auto all = sessions();
  ASSERT_EQ(find(all, sid)->messages.size(), 1u);
  EXPECT_EQ(find(all, sid)->messages[0].content, "slow work");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return saw_stop == 1; }));
  }
  EXPECT_EQ(ctx->subagents.depth.load(), 0u);
  // The session leaves the set of sub-sessions once its turn has ended.
  for (int i = 0; i < 3000 && registry::is_sub_session(*ctx, sid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(registry::is_sub_session(*ctx, sid));
}

TEST_F(SubAgent, AStopOfTheParentEndsTheWait) {
  hold = true;
  auto parent_flag = agent::register_interrupt(ctx->turns, "parent-1");
  auto run = std::async(std::launch::async, [&] { return call(Json{{"task", "t"}}, "parent-1"); });
  wait_started(1);
  const auto at = std::chrono::steady_clock::now();
  parent_flag->store(true);
  auto r = run.get();
  // The flag is polled every 400 ms; not the sub-agent's end (it is held) nor its 15 minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 30s);
  ASSERT_FALSE(r);
  auto ev = seen();
  const std::string sid = ev[0].second["session_id"];
  EXPECT_EQ(r.error(), "Parent session interrupted; subtask stopped (sub-session " + sid + " keeps the progress)");
  EXPECT_EQ(ev[3].second["error"], r.error());
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return saw_stop == 1; }));
  EXPECT_EQ(ctx->subagents.depth.load(), 0u);
}

// A stop asked as soon as the run is announced, before its turn has registered a flag of its
// own, still reaches the turn.
TEST_F(SubAgent, AStopAskedAtItsStartEventReachesTheTurn) {
  hold = true;
  std::atomic<bool> stopped{false};
  auto at_start = ctx->events.subscribe("subagent-lifecycle", [&](const std::string&, const Json& p) {
    if (p.value("phase", "") == "start") stopped = registry::stop_subagent(*ctx, p.value("session_id", ""));
  });
  auto run = std::async(std::launch::async, [&] { return call(Json{{"task", "t"}}); });
  const bool ended = run.wait_for(10s) == std::future_status::ready;
  release();  // a turn that the stop missed waits for this
  auto r = run.get();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(stopped.load());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("对话已中断"), std::string::npos) << r.error();
  std::unique_lock lock(mu);
  EXPECT_EQ(saw_stop, 1);
}

TEST_F(SubAgent, ADroppedCallEndsItsRunAndStopsItsTurn) {
  hold = true;
  std::stop_source caller;
  auto run = std::async(std::launch::async, [&] { return call(Json{{"task", "t"}}, "p", caller.get_token()); });
  wait_started(1);
  caller.request_stop();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), registry::kCallCancelled);
  auto ev = seen();
  ASSERT_EQ(ev.size(), 5u);
  const std::string sid = ev[0].second["session_id"];
  EXPECT_EQ(ev[3].second["phase"], "error");
  EXPECT_EQ(ev[3].second["error"], registry::kCallCancelled);
  EXPECT_EQ(ev[4], (std::pair<std::string, Json>{"sessions-updated", Json(sid)}));
  EXPECT_EQ(ctx->subagents.depth.load(), 0u);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return saw_stop == 1; }));
  }
  // The session leaves the set of sub-sessions once its turn has ended.
  for (int i = 0; i < 3000 && registry::is_sub_session(*ctx, sid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(registry::is_sub_session(*ctx, sid));
}

TEST_F(SubAgent, AnAbandonedTurnLeavesItsSessionAloneAndCannotNest) {
  // The engine's own sub-turn, held back until its run has been given up, as a slow start is.
  app::install_turn_seams(*ctx);
  const auto engine_turn = ctx->backends.sub_turn();
  std::mutex m;
  std::condition_variable go_cv;
  bool go = false;
  std::promise<Result<Messages>> orphan;
  ctx->backends.set_sub_turn([&, engine_turn](state::Ctx& c, const std::string& s, const std::string& message,
                                              std::stop_token st) {
    {
      std::unique_lock lock(m);
      go_cv.wait_for(lock, 10s, [&] { return go && st.stop_requested(); });
    }
    auto r = engine_turn(c, s, message, st);
    orphan.set_value(r);
    return r;
  });
  std::stop_source caller;
  auto run = std::async(std::launch::async, [&] { return call(Json{{"task", "write a poem"}}, "p", caller.get_token()); });
  for (int i = 0; i < 3000 && seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  caller.request_stop();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), registry::kCallCancelled);
  const std::string sid = seen().at(0).second["session_id"];

  // The abandoned turn has not ended: its session still counts as a sub-session, so the turn
  // could not start sub-agents of its own.
  EXPECT_TRUE(registry::is_sub_session(*ctx, sid));
  {
    std::lock_guard lock(m);
    go = true;
  }
  go_cv.notify_all();
  auto future = orphan.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto turn = future.get();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "对话已中断");
  // It wrote nothing into the sub-session and asked the model nothing.
  const auto all = sessions();  // find() points into it
  const auto* s = find(all, sid);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->messages.empty());
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());
  for (int i = 0; i < 3000 && registry::is_sub_session(*ctx, sid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(registry::is_sub_session(*ctx, sid));
}
