// The autopilot loop, its model step, memory housekeeping and the delegation of to-do items, with
// the fake provider on loopback and a temporary data directory.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "agent/turn.hpp"
#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "audit/audit.hpp"
#include "audit/log.hpp"
#include "autopilot/autopilot.hpp"
#include "autopilot/delegation.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "registry/backends.hpp"
#include "registry/subagent_table.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "tools/builtins.hpp"
#include "util/task.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Autopilot : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  fakes::FakeProvider fake;

  void SetUp() override {
    tools::install_builtin_handlers(*ctx);
    fake.start();
    fake.set_default(fakes::FakeReply::with_text("noted"));
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->config.lock()->compat_mode = true;
    ctx->config.lock()->auto_drive = false;
  }

  // The last message of every chat request so far.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests_to("/v1/chat/completions")) {
      json b = r.json();
      out.push_back(b["messages"].back()["content"].get<std::string>());
    }
    return out;
  }
  // The audit records of the given actor as [action, target, detail, ok].
  json records(std::string_view actor) {
    json out = json::array();
    for (const auto& e : ctx->audit.get().entries)
      if (e.actor == actor && (actor != "host" || e.action.starts_with("subagent.delegate")))
        out.push_back(json{e.action, e.target, e.detail, e.ok});
    return out;
  }
  json jq_file(const char* name, const std::string& filter) {
    auto r = testsupport::run_process({"jq", "-c", filter, (dir.path() / name).string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.empty() ? json() : json::parse(r.out);
  }
  void add_raw(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(memory::add_memory(ctx->memory_store, "m" + std::to_string(i), "raw", "user"));
  }
};

bool ap_starts(const std::string& s, std::string_view p) { return s.starts_with(p); }

TEST_F(Autopilot, CycleSchedule) {
  struct Case {
    const char* name;
    bool on_at_start;
    int switch_on_before;  // cycle at whose start the switch goes on (-1: never)
    bool work;             // an active goal to work on
    std::string expected;  // per cycle: F step and housekeeping, H housekeeping, - nothing asked
  };
  const std::vector<Case> cases = {
      {"on at start", true, -1, true, "FHHHHHFH"},
      {"on at cycle 7", false, 7, true, "-------HHHHHFH"},
      {"nothing to do", true, -1, false, "HHHHHHH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qav_test::TempDir d;
    auto x = state::Ctx::load_from(d.path());
    tools::install_builtin_handlers(*x);
    x->ai_config.lock()->providers = ctx->ai_config.get().providers;
    x->config.lock()->compat_mode = true;
    if (c.work) { ASSERT_TRUE(goal::create_goal(x->goal_store, "g", "", "user", std::nullopt)); }
    x->autopilot_on = c.on_at_start;
    // Four raw memories before every cycle: housekeeping asks for a summary whenever it runs.
    auto feed = [&] {
      for (int i = 0; i < 4; ++i) (void)memory::add_memory(x->memory_store, "r", "raw", "user");
    };
    feed();
    std::string got;
    size_t seen = asked().size();
    int cycle = 0;
    autopilot::run(x, std::stop_token{}, [&](std::chrono::milliseconds pause, std::stop_token) {
      EXPECT_EQ(pause, 10s);
      auto all = asked();
      bool step = false, summary = false;
      for (size_t i = seen; i < all.size(); ++i) {
        step |= all[i] == autopilot::kStepPromptText;
        summary |= ap_starts(all[i], autopilot::kSummaryPrompt);
      }
      seen = all.size();
      got += step ? (summary ? 'F' : '?') : (summary ? 'H' : '-');
      ++cycle;
      if (cycle == c.switch_on_before) x->autopilot_on = true;
      feed();
      return got.size() < c.expected.size();
    });
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Autopilot, TextProtocolReplies) {
  ASSERT_TRUE(goal::create_goal(ctx->goal_store, "g", "", "user", std::nullopt));
  const std::string file = (dir.path() / "f.txt").string();
  { std::ofstream(file) << "hello"; }
  const json good = {{"tool", "read_file"}, {"params", {{"path", file}}}};
  const std::string long_reply(300, 'a');
  struct Case {
    std::string reply;
    json expected;  // the autopilot's records
  };
  const json missing = {{"error", "Missing parameter: path"}};
  const std::vector<Case> cases = {
      {"```json\n[{\"tool\":\"read_file\"}]\n```",
       {{"autonomous.tool_error", "read_file", missing, false}, {"autonomous.step", "act", {{"calls", 0}}, true}}},
      {"ok: " + json::array({good, good, good, good, {{"tool", "read_file"}}}).dump(),
       {{"autonomous.step", "act", {{"calls", 4}}, true}}},
      {json::array({{{"tool", ""}}, good, good, good, good}).dump(), {{"autonomous.step", "act", {{"calls", 3}}, true}}},
      {"[{\"params\":{}}]", {{"autonomous.idle", "think", {{"note", "[{\"params\":{}}]"}}, true}}},
      {"  " + long_reply + "  ", {{"autonomous.idle", "think", {{"note", std::string(200, 'a')}}, true}}},
      {" \n\t ", json::array()},
      {"] nothing [", {{"autonomous.idle", "think", {{"note", "] nothing ["}}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    audit::clear(*ctx);
    fake.push(fakes::FakeReply::with_text(c.reply));
    ASSERT_TRUE(autopilot::autonomous_step(ctx));
    EXPECT_EQ(records("autopilot"), c.expected);
  }
  // The request: the text protocol's system prompt and the step prompt.
  json body = fake.requests_to("/v1/chat/completions").back().json();
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["content"], autopilot::kStepPromptText);
  EXPECT_FALSE(body.contains("tools"));

  // A failed request fails the step with the error; the loop records it.
  audit::clear(*ctx);
  fake.push(fakes::FakeReply::error(400, "{\"error\":{\"message\":\"bad\"}}"));
  auto r = autopilot::autonomous_step(ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("400"), std::string::npos);
  EXPECT_EQ(records("autopilot"), json::array());
}

TEST_F(Autopilot, NativeCallsAndErrors) {
  ctx->config.lock()->compat_mode = false;
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, std::nullopt, "t", "user", std::nullopt));
  const std::string file = (dir.path() / "f.txt").string();
  { std::ofstream(file) << "hello"; }
  fakes::FakeReply calls;
  calls.text = "doing it";
  for (int i = 0; i < 5; ++i) calls.tool_calls.push_back({"", "read_file", {{"path", file}}, {}});
  calls.tool_calls[1].arguments = json::object();
  fake.push(calls);
  ASSERT_TRUE(autopilot::autonomous_step(ctx));
  EXPECT_EQ(records("autopilot"),
            (json{{"autonomous.tool_error", "read_file", {{"error", "Missing parameter: path"}}, false},
                  {"autonomous.step", "act", {{"calls", 3}, {"mode", "native"}}, true}}));
  json body = fake.requests_to("/v1/chat/completions").back().json();
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][1]["content"], autopilot::kStepPromptNative);
  EXPECT_TRUE(body.contains("tools"));

  audit::clear(*ctx);
  fake.push(fakes::FakeReply::with_text("  all done  "));
  ASSERT_TRUE(autopilot::autonomous_step(ctx));
  EXPECT_EQ(records("autopilot"), (json{{"autonomous.idle", "think", {{"note", "all done"}}, true}}));

  // An endpoint that refuses tool calling: the debug text is recorded, the step fails with the
  // advice to switch on compatibility mode.
  audit::clear(*ctx);
  fake.push(fakes::FakeReply::error(400, "{\"error\":{\"message\":\"tools are not supported\"}}"));
  auto r = autopilot::autonomous_step(ctx);
  ASSERT_FALSE(r);
  json rec = records("autopilot");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0][0], "autonomous.native_error");
  const std::string debug = rec[0][2]["error"];
  EXPECT_TRUE(debug.starts_with("Unsupported(\"")) << debug;
  EXPECT_TRUE(r.error().starts_with("Autopilot 调用的 AI 端点不支持原生工具调用（")) << r.error();
  EXPECT_TRUE(r.error().ends_with("）。若确认该端点仅支持文本约定，请在「AI 设置 → AI 行为设置」中开启「兼容模式」"));

  // No key, or nothing to work on: no request at all.
  const size_t before = fake.requests().size();
  ctx->ai_config.lock()->providers[0].api_key.clear();
  EXPECT_TRUE(autopilot::autonomous_step(ctx));
  ctx->ai_config.lock()->providers[0].api_key = "sk";
  goal::remove_todo(ctx->goal_store, "1");
  EXPECT_TRUE(autopilot::autonomous_step(ctx));
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(Autopilot, Housekeeping) {
  autopilot::Housekeeping memo;
  add_raw(3);
  ASSERT_TRUE(autopilot::tick(*ctx, memo));
  EXPECT_TRUE(fake.requests().empty());  // three raw memories and no summary: nothing to ask

  add_raw(1);
  fake.push(fakes::FakeReply::with_text("  总结  "));
  fake.push(fakes::FakeReply::with_text(
      "```json\n[{\"name\":\"a\",\"summary\":\"sa\"},{\"name\":\"b\",\"summary\":5},{\"name\":\"c\",\"summary\":\"sc\"},"
      "{\"name\":\"d\",\"summary\":\"sd\"}]\n```"));
  ASSERT_TRUE(autopilot::tick(*ctx, memo));
  auto q = asked();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], std::string(autopilot::kSummaryPrompt) + "\n- (user) m0\n- (user) m1\n- (user) m2\n- (user) m0");
  EXPECT_EQ(q[1], std::string(autopilot::kSkillPrompt) + "\n总结");
  EXPECT_EQ(jq_file("memories.json", "[.[] | [.kind, .source, .content]]"), (json{{"summary", "autopilot", "总结"}}));
  ctx->memory_store.flush();
  // The first three elements, the one with a number as summary skipped.
  EXPECT_EQ(jq_file("skills.json", "[.[] | [.name, .summary, .source]]"),
            (json{{"a", "sa", "autopilot"}, {"c", "sc", "autopilot"}}));
  EXPECT_EQ(records("autopilot"), (json{{"memory.summarize", "memories", {{"compressed", 4}, {"summary", "  总结  "}}, true},
                                        {"skill.extract", "a", {{"summary", "sa"}}, true},
                                        {"skill.extract", "c", {{"summary", "sc"}}, true}}));

  // Unchanged summaries: no further skill request, however many cycles pass.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(autopilot::tick(*ctx, memo));
  EXPECT_EQ(asked().size(), 2u);

  // A blank summary changes nothing and fails the pass; a failed request too.
  audit::clear(*ctx);
  add_raw(4);
  fake.push(fakes::FakeReply::with_text(" \n "));
  auto r = autopilot::tick(*ctx, memo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "empty summary");
  fake.push(fakes::FakeReply::error(500));
  EXPECT_FALSE(autopilot::tick(*ctx, memo));
  ctx->memory_store.flush();
  EXPECT_EQ(jq_file("memories.json", "[.[].kind] | group_by(.) | map([.[0], length])"),
            json::array({json::array({"raw", 4}), json::array({"summary", 1})}));
  EXPECT_EQ(records("autopilot"), json::array());
}

TEST_F(Autopilot, LoopRecordsFailures) {
  ASSERT_TRUE(goal::create_goal(ctx->goal_store, "g", "", "user", std::nullopt));
  add_raw(4);
  ctx->autopilot_on = true;
  fake.set_default(fakes::FakeReply::with_text(" "));  // the step idles, the summary is blank
  autopilot::run(ctx, std::stop_token{}, [](auto, auto) { return false; });
  EXPECT_EQ(records("autopilot"), (json{{"autopilot.error", "cycle", {{"error", "empty summary"}}, false}}));
}

// Sub-agents whose turns are the agent's real turns against the fake provider; a turn can be
// held at its start until the test lets it go.
struct Delegation : Autopilot {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::atomic<bool> fail_turn{false};

  void SetUp() override {
    Autopilot::SetUp();
    ctx->config.lock()->auto_delegate = true;
    ctx->backends.set_sub_turn([this](state::Ctx& c, const std::string& sid, const std::string& message,
                                      std::stop_token stop) -> Result<std::vector<ai::ChatMessage>> {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !hold; });
        if (fail_turn) return fail("the model is gone");
      }
      agent::TurnOptions o;
      o.cancel = stop;
      auto r = agent::run_turn(c.shared_from_this(), sid, message, {}, nullptr, o);
      if (!r) return fail(std::move(r.error()));
      return std::move(r->messages);
    });
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  std::string goal_with(std::string status, int items) {
    auto g = goal::create_goal(ctx->goal_store, "目标 " + status, "", "user", std::nullopt);
    EXPECT_TRUE(g);
    for (int i = 0; i < items; ++i)
      EXPECT_TRUE(goal::add_todo(ctx->goal_store, g->id, "item " + std::to_string(i), "user", std::nullopt));
    if (status != "active") { EXPECT_TRUE(goal::update_goal_status(ctx->goal_store, g->id, status)); }
    return g->id;
  }
  json status_of(const std::string& id) { return jq_file("todos.json", ".[] | select(.id == \"" + id + "\") | .status"); }
};

TEST_F(Delegation, ItemGoesPendingInProgressCompleted) {
  // Items of achieved or abandoned goals and items without a goal are never picked.
  goal_with("abandoned", 1);
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, std::nullopt, "loose", "user", std::nullopt));
  const std::string g = goal_with("active", 2);
  const std::string content(30, 'x');
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g, content, "user", std::nullopt));
  hold = true;
  util::Task task;
  auto id = delegation::auto_step(ctx, &task);
  ASSERT_TRUE(id);
  EXPECT_EQ(jq_file("todos.json", ".[] | select(.id == \"" + *id + "\") | [.content, .status]"),
            (json{"item 0", "in_progress"}));
  release();
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_EQ(status_of(*id), "completed");
  json rec = records("host");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], (json{"subagent.delegate", *id, {{"goal", "目标 active"}, {"todo", "item 0"}}, true}));
  EXPECT_EQ(rec[1][0], "subagent.delegate_done");
  EXPECT_EQ(rec[1][2]["answer_chars"], 5);  // "noted"
  EXPECT_TRUE(rec[1][2]["session_id"].is_string());
  // The sub-agent was given the task text and title.
  auto sessions = ctx->sessions.get().sessions;
  const auto& sub = sessions.back();
  EXPECT_EQ(sub.title, "子代理 · item 0");
  ASSERT_FALSE(sub.messages.empty());
  EXPECT_EQ(sub.messages[0].content, delegation::task_text("目标 active", "item 0"));
  EXPECT_EQ(delegation::task_text("G", "T"),
            "【宿主委派】请独立完成下面这条待办，产出可验证的结果。\n\n目标：G\n待办：T\n\n要求：自主拆解并执行（可用全部工具："
            "shell / 读写文件 / 脚本），完成后在结论里说明做了什么、结果是什么、以及验证方式。");
  EXPECT_EQ(delegation::title_of(content), "子代理 · " + std::string(20, 'x'));

  // The next step takes the next item; with auto_delegate off nothing happens.
  ctx->config.lock()->auto_delegate = false;
  EXPECT_FALSE(delegation::auto_step(ctx));
  ctx->config.lock()->auto_delegate = true;
  auto next = delegation::auto_step(ctx, &task);
  ASSERT_TRUE(next);
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_EQ(jq_file("todos.json", ".[] | select(.id == \"" + *next + "\") | .content"), "item 1");
}

TEST_F(Delegation, LimitsFollowTheRunningCount) {
  goal_with("active", 9);
  struct Case {
    uint32_t max;
    uint64_t limit;
  };
  int delegated = 0;
  for (const Case c : {Case{0, 1}, Case{3, 3}, Case{20, 8}}) {
    SCOPED_TRACE(c.max);
    ctx->config.lock()->subagent_max = c.max;
    // Other sub-agents take all places but one: one more may start, then none.
    ctx->subagents.depth = c.limit - 1;
    util::Task task;
    ASSERT_TRUE(delegation::auto_step(ctx, &task));
    ASSERT_TRUE(task.wait_for(30s));
    ++delegated;
    ctx->subagents.depth = c.limit;
    EXPECT_FALSE(delegation::auto_step(ctx));
  }
  ctx->subagents.depth = 0;
  EXPECT_EQ(jq_file("todos.json", "[.[] | select(.status == \"completed\")] | length"), delegated);
  EXPECT_EQ(jq_file("todos.json", "[.[] | select(.status == \"pending\")] | length"), 9 - delegated);
}

TEST_F(Delegation, FailuresAndOddResults) {
  const std::string g = goal_with("active", 3);
  // No free place when the task starts: nothing ran, the item waits again.
  ctx->config.lock()->subagent_max = 2;
  ASSERT_TRUE(goal::update_todo_status(ctx->goal_store, "1", "in_progress"));
  ctx->subagents.depth = 2;
  delegation::run_delegated(ctx, "1", "task", "title");
  ctx->subagents.depth = 0;
  EXPECT_EQ(status_of("1"), "pending");
  EXPECT_EQ(records("host"),
            (json{{"subagent.delegate_failed", "1",
                   {{"error", "已有 2 个子代理在跑（并行上限 2，可在设置里调整），等有位置再派生"}}, false}}));

  // A failing sub-agent leaves its item in progress; the next step picks the next item.
  audit::clear(*ctx);
  fail_turn = true;
  util::Task task;
  auto first = delegation::auto_step(ctx, &task);
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_EQ(status_of(*first), "in_progress");
  json rec = records("host");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1][0], "subagent.delegate_failed");
  EXPECT_FALSE(rec[1][3].get<bool>());
  fail_turn = false;
  auto second = delegation::auto_step(ctx, &task);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  ASSERT_TRUE(task.wait_for(30s));

  // A result without "final_answer" or "session_id".
  audit::clear(*ctx);
  ctx->backends.set_builtin("sub_agent", [](state::Ctx&, const json&, const std::string&,
                                            const std::optional<std::string>&, std::stop_token) -> Result<json> {
    return json{{"final_answer", 7}};
  });
  ASSERT_TRUE(goal::add_todo(ctx->goal_store, g, "last", "user", std::nullopt));
  auto third = delegation::auto_step(ctx, &task);
  ASSERT_TRUE(third);
  ASSERT_TRUE(task.wait_for(30s));
  EXPECT_EQ(records("host").back(),
            (json{"subagent.delegate_done", *third, {{"answer_chars", 0}, {"session_id", nullptr}}, true}));
}

}  // namespace
