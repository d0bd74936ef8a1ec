// The approval policy and the wait for the user's decision.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "agent/approval.hpp"
#include "agent/approval_table.hpp"
#include "agent/turn_table.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "registry/dispatch.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;

TEST(AutoPass, ModesToolsAndActions) {
  struct Case {
    std::string_view mode, id;
    Json params;
    bool pass;
  };
  const Json none = Json::object();
  const Case cases[] = {
      {"allow_all", "builtin.shell", none, true},
      {"allow_all", "", none, true},  // user, MCP and unknown tools too
      {"auto", "builtin.read_file", none, true},
      {"auto", "builtin.shell_log", none, true},
      {"auto", "turn.memory", none, true},
      {"auto", "builtin.skill", none, true},
      {"auto", "builtin.skill", Json{{"action", "search"}}, true},
      {"auto", "builtin.skill", Json{{"action", "save"}}, false},
      // Tools that change something, or run code of the model's choice, are always put to the user.
      {"auto", "builtin.add_tool", none, false},
      {"auto", "builtin.delete_tool", none, false},
      {"auto", "builtin.plan_update", none, false},
      {"auto", "builtin.view_image", none, false},
      {"auto", "builtin.shell", none, false},
      {"auto", "turn.add_memory", none, false},
      {"auto", "turn.run_script", none, false},
      // A user, MCP or plug-in tool has no policy id, however it is named.
      {"auto", "", none, false},
      {"auto", "read_file", none, false},
      {"ask", "builtin.read_file", none, false},
      {"ask", "turn.memory", none, false},
      {"Auto", "builtin.read_file", none, false},
      {"ALLOW_ALL", "builtin.shell", none, false},
      {"", "builtin.read_file", none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::auto_pass(c.mode, c.id, c.params), c.pass) << c.mode << " / " << c.id << " / " << c.params;
}

namespace {

// A context with a front end that records the events it is sent, and a clock the test moves on.
struct Approval : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  const Json params = Json{{"path", "/tmp/x"}, {"api_key", "sk-secret"}};
  std::atomic<int64_t> clock_offset_ms{0};

  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });

  agent::ApprovalWait moved_clock(std::chrono::milliseconds poll = 20ms) {
    return {.limit = 120s, .poll = poll, .now = [this] {
              return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_offset_ms.load());
            }};
  }

  std::vector<audit::AuditEntry> audit() {
    auto log = ctx->audit.lock();
    return {log->entries.begin(), log->entries.end()};
  }

  // Waits for `n` pending approvals and returns their ids.
  std::vector<std::string> pending(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        auto map = ctx->approvals.lock();
        if (map->size() >= n) {
          std::vector<std::string> ids;
          for (const auto& [id, _] : *map) ids.push_back(id);
          return ids;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pending approval appeared";
    return {};
  }

  std::future<Result<void>> ask(std::optional<std::string> session = std::nullopt, std::stop_token stop = {},
                                agent::ApprovalWait wait = {}) {
    return std::async(std::launch::async, [=, this] {
      return agent::request_approval(*ctx, "ai-self", "write_file", params, session, stop, wait);
    });
  }
};

const std::regex kApprovalId("ap-[0-9a-f]{32}");

}  // namespace

TEST_F(Approval, YesRunsAndEveryStepIsRecorded) {
  auto result = ask();
  auto ids = pending(1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  EXPECT_TRUE(std::regex_match(id, kApprovalId)) << id;
  {
    auto map = ctx->approvals.lock();
    const auto& e = map->at(id);
    EXPECT_EQ(e.tool, "write_file");
    EXPECT_EQ(e.params, params);
  }
  auto listed = agent::list_approvals(*ctx);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["tool"], "write_file");
  EXPECT_EQ(listed[0]["params"], params);
  EXPECT_EQ(listed[0]["age_secs"], 0);

  ASSERT_TRUE(agent::answer_approval(*ctx, id, true, "local-app"));
  ASSERT_TRUE(result.get());
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  // A second answer finds nothing to answer.
  auto again = agent::answer_approval(*ctx, id, false, "local-app");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), agent::kNoSuchApproval);

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "tool-approval");
    EXPECT_EQ(events[0].second, (Json{{"id", id}, {"tool", "write_file"}, {"params", params}}));
  }
  auto a = audit();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].action, "tool.approval_request");
  EXPECT_EQ(a[0].actor, "ai-self");
  EXPECT_EQ(a[0].target, "write_file");
  // The audit log keeps no secrets.
  EXPECT_EQ(a[0].detail, (Json{{"params", {{"path", "/tmp/x"}, {"api_key", "***"}}}}));
  EXPECT_EQ(a[1].action, "tool.approved");
  EXPECT_EQ(a[1].actor, "user");
  EXPECT_EQ(a[1].detail, (Json{{"answered_by", "local-app"}}));
  EXPECT_TRUE(a[1].ok);
}

TEST_F(Approval, RefusalsCarryTheirReasonAndAudit) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id, std::stop_source&)> act;
    std::optional<std::string> session;
    std::string reason;
    std::string action;
    Json detail;
  };
  auto flag = agent::register_interrupt(ctx->turns, "s1");
  const std::string rejected = "User rejected the tool call `write_file`";
  const std::vector<Case> cases = {
      {"no", [&](const std::string& id, std::stop_source&) { ASSERT_TRUE(agent::answer_approval(*ctx, id, false, "agent:1a2b3c4d")); },
       std::nullopt, rejected, "tool.rejected", Json{{"answered_by", "agent:1a2b3c4d"}, {"reason", rejected}}},
      {"dropped unanswered", [&](const std::string& id, std::stop_source&) { ctx->approvals.lock()->erase(id); },
       std::nullopt, "Approval channel closed; auto-rejected", "tool.rejected", Json()},
      {"interrupted", [&](const std::string&, std::stop_source&) { flag->store(true); }, "s1", "对话已中断",
       "tool.approval_cancelled", Json()},
      {"abandoned", [&](const std::string&, std::stop_source& stop) { stop.request_stop(); }, std::nullopt,
       std::string(registry::kCallCancelled), "tool.approval_cancelled", Json()},
      {"timed out", [&](const std::string&, std::stop_source&) { clock_offset_ms = 120'000; }, "s2",
       "Approval timed out (120s); auto-rejected", "tool.rejected", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->audit.clear();
    clock_offset_ms = 0;
    std::stop_source stop;
    auto result = ask(c.session, stop.get_token(), moved_clock());
    auto ids = pending(1);
    ASSERT_EQ(ids.size(), 1u);
    // Just short of the limit nothing happens yet.
    clock_offset_ms = 119'000;
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    c.act(ids[0], stop);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reason);
    // The entry is gone on every path, and a late answer is refused.
    EXPECT_TRUE(ctx->approvals.lock()->empty());
    EXPECT_FALSE(agent::answer_approval(*ctx, ids[0], true, "local-app"));
    auto a = audit();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].action, c.action);
    EXPECT_EQ(a[1].actor, "user");
    EXPECT_EQ(a[1].detail, (c.detail.is_null() ? Json{{"reason", c.reason}} : c.detail));
    EXPECT_FALSE(a[1].ok);
  }
}

TEST_F(Approval, OtherSessionsFlagsDoNotEndTheWait) {
  auto other = agent::register_interrupt(ctx->turns, "other");
  other->store(true);
  auto r = ask("mine", {}, {.limit = 1s, .poll = 50ms}).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Approval timed out (1s); auto-rejected");
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  EXPECT_EQ(audit().back().action, "tool.rejected");
}

TEST_F(Approval, ConcurrentRequestsGetTheirOwnIdsAndAnswers) {
  auto first = ask();
  auto second = ask();
  auto ids = pending(2);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_TRUE(agent::answer_approval(*ctx, ids[1], false, "local-app"));
  // One wait ends with the refusal; the other keeps waiting for its own answer.
  auto ready = [](std::future<Result<void>>& f) { return f.wait_for(0s) == std::future_status::ready; };
  for (int i = 0; i < 3000 && !ready(first) && !ready(second); ++i) std::this_thread::sleep_for(10ms);
  auto& refused = ready(first) ? first : second;
  auto& waiting = ready(first) ? second : first;
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "User rejected the tool call `write_file`");
  EXPECT_FALSE(ready(waiting));
  EXPECT_TRUE(ctx->approvals.lock()->contains(ids[0]));
  ASSERT_TRUE(agent::answer_approval(*ctx, ids[0], true, "local-app"));
  EXPECT_TRUE(waiting.get());
}

TEST_F(Approval, IdsDifferAcrossProcessesThatShareADataDirectory) {
  // Two contexts on one data directory stand for the window and the worker.
  auto worker = state::Ctx::load_from(dir.path());
  auto sub = worker->events.subscribe_all([](const std::string&, const Json&) {});
  std::set<std::string> ids;
  for (auto* c : {ctx.get(), worker.get(), ctx.get(), worker.get()}) {
    auto waiting = std::async(std::launch::async, [c, this] {
      return agent::request_approval(*c, "ai-self", "shell", params, std::nullopt, {}, {.limit = 60s, .poll = 20ms});
    });
    std::string id;
    for (int i = 0; i < 500 && id.empty(); ++i) {
      {
        auto map = c->approvals.lock();
        if (!map->empty()) id = map->begin()->first;
      }
      if (id.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(id.empty());
    // An id of one process means nothing to the other.
    auto* other = c == ctx.get() ? worker.get() : ctx.get();
    EXPECT_FALSE(agent::answer_approval(*other, id, true, "local-app"));
    ASSERT_TRUE(agent::answer_approval(*c, id, true, "local-app"));
    EXPECT_TRUE(waiting.get());
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(Approval, TerminalModeApprovesAtOnceAndTheEnvironmentDoesNot) {
  // The variable that child processes inherit switches nothing.
  qav_test::ScopedEnv tui("QAV_TUI", "1");
  auto waiting = ask({}, {}, {.limit = 1s, .poll = 20ms});
  EXPECT_EQ(waiting.get().error(), "Approval timed out (1s); auto-rejected");

  ctx->audit.clear();
  {
    std::lock_guard lock(mu);
    events.clear();
  }
  ctx->auto_approve_all = true;
  EXPECT_TRUE(agent::request_approval(*ctx, "ai-self", "shell", params, "s1"));
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(events.empty());
  }
  auto a = audit();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].action, "tool.approved");
  EXPECT_EQ(a[0].actor, "ai-self");
  EXPECT_EQ(a[0].target, "shell");
  EXPECT_EQ(a[0].detail, (Json{{"mode", "tui-auto"}}));
}

TEST_F(Approval, WithoutAFrontEndItRefusesAtOnce) {
  front_end.unsubscribe();
  auto r = agent::request_approval(*ctx, "mcp-client", "shell", params, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No window is open to approve the tool call `shell`; auto-rejected");
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  auto a = audit();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].action, "tool.rejected");
  EXPECT_EQ(a[0].actor, "mcp-client");
  EXPECT_EQ(a[0].detail, (Json{{"reason", r.error()}}));
}

TEST(AuditParams, LongStringsAreCutAndSecretsMasked) {
  const std::string long_text(5000, 'x');
  const Json in = {{"content", long_text},
                   {"nested", {{"password", "hunter2"}, {"items", {long_text, 3}}}},
                   {"Authorization", "Bearer abc"},
                   {"short", "ok"}};
  const Json out = registry::audit_params(in);
  const std::string cut = out["content"];
  EXPECT_LT(cut.size(), 2100u);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(out["nested"]["password"], "***");
  EXPECT_EQ(out["nested"]["items"][0], cut);
  EXPECT_EQ(out["nested"]["items"][1], 3);
  EXPECT_EQ(out["Authorization"], "***");
  EXPECT_EQ(out["short"], "ok");
}
