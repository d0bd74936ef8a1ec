// The approval policy and the wait for the user's decision.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/approval.hpp"
#include "agent/approval_table.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "registry/dispatch.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;

TEST(AutoPass, ModesAndNames) {
  struct Case {
    std::string_view mode, name;
    bool pass;
  };
  const Case cases[] = {
      {"allow_all", "shell", true},    {"allow_all", "write_file", true},
      {"auto", "read_file", true},     {"auto", "view_image", true},
      {"auto", "list_tools", true},    {"auto", "memory", true},
      {"auto", "plan_update", true},   {"auto", "get", true},
      {"auto", "aDd_MeMoRy", true},    {"auto", "query_db", true},
      {"auto", "SEARCH_web", true},    {"auto", "add_tool", true},
      {"auto", "plan", false},         {"auto", "shell", false},
      {"auto", "write_file", false},   {"auto", "run_script", false},
      {"auto", "getx", false},         {"auto", "get_", true},
      {"auto", " read_file", false},   {"ask", "read_file", false},
      {"ask", "memory", false},        {"Auto", "read_file", false},
      {"ALLOW_ALL", "shell", false},   {"", "get", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::auto_pass(c.mode, c.name), c.pass) << c.mode << " / " << c.name;
}

namespace {

// A context with a front end that records the events it is sent.
struct Approval : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  const Json params = Json{{"path", "/tmp/x"}, {"api_key", "sk-secret"}};

  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });

  std::vector<audit::AuditEntry> audit() { return ctx->audit.lock()->entries; }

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

  // Answers as the window's approval command does: take the entry out, then send the decision.
  void answer(const std::string& id, bool yes) {
    std::shared_ptr<util::Channel<bool>> ch;
    {
      auto map = ctx->approvals.lock();
      auto it = map->find(id);
      ASSERT_NE(it, map->end());
      ch = it->second.decision;
      map->erase(it);
    }
    ch->send(yes);
  }

  std::future<Result<void>> ask(std::optional<std::string> session = std::nullopt, std::stop_token stop = {},
                                agent::ApprovalWait wait = {}) {
    return std::async(std::launch::async, [=, this] {
      return agent::request_approval(*ctx, "ai-self", "write_file", params, session, stop, wait);
    });
  }
};

}  // namespace

TEST_F(Approval, YesRunsAndEveryStepIsRecorded) {
  auto result = ask();
  auto ids = pending(1);
  ASSERT_EQ(ids, std::vector<std::string>{"ap-1"});
  {
    auto map = ctx->approvals.lock();
    const auto& e = map->at("ap-1");
    EXPECT_EQ(e.tool, "write_file");
    EXPECT_EQ(e.params, params);
  }
  answer("ap-1", true);
  ASSERT_TRUE(result.get());
  EXPECT_TRUE(ctx->approvals.lock()->empty());

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "tool-approval");
    EXPECT_EQ(events[0].second, (Json{{"id", "ap-1"}, {"tool", "write_file"}, {"params", params}}));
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
  EXPECT_EQ(a[1].detail, Json::object());
  EXPECT_TRUE(a[1].ok);
}

TEST_F(Approval, RefusalsCarryTheirReasonAndAudit) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id, std::stop_source&)> act;
    std::optional<std::string> session;
    std::string reason;
    std::string action;
  };
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ctx->stop_flags.lock()->emplace("s1", flag);
  const std::vector<Case> cases = {
      {"no", [&](const std::string& id, std::stop_source&) { answer(id, false); }, std::nullopt,
       "User rejected the tool call `write_file`", "tool.rejected"},
      {"dropped unanswered", [&](const std::string& id, std::stop_source&) { ctx->approvals.lock()->erase(id); },
       std::nullopt, "Approval channel closed; auto-rejected", "tool.rejected"},
      {"interrupted", [&](const std::string&, std::stop_source&) { flag->store(true); }, "s1", "对话已中断",
       "tool.approval_cancelled"},
      {"abandoned", [&](const std::string&, std::stop_source& stop) { stop.request_stop(); }, std::nullopt,
       std::string(registry::kCallCancelled), "tool.approval_cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->audit.lock()->entries.clear();
    std::stop_source stop;
    auto result = ask(c.session, stop.get_token(), {.limit = 60s, .poll = 20ms});
    auto ids = pending(1);
    ASSERT_EQ(ids.size(), 1u);
    c.act(ids[0], stop);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reason);
    // The entry is gone on every path.
    EXPECT_TRUE(ctx->approvals.lock()->empty());
    auto a = audit();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].action, c.action);
    EXPECT_EQ(a[1].actor, "user");
    EXPECT_EQ(a[1].detail, (Json{{"reason", c.reason}}));
    EXPECT_FALSE(a[1].ok);
  }
}

TEST_F(Approval, TimesOutAndIgnoresOtherSessionsFlags) {
  // A set flag of another session does not end this wait.
  ctx->stop_flags.lock()->emplace("other", std::make_shared<std::atomic<bool>>(true));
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
  ASSERT_EQ(ids, (std::vector<std::string>{"ap-1", "ap-2"}));
  answer("ap-2", false);
  // One wait ends with the refusal; the other keeps waiting for its own answer.
  auto ready = [](std::future<Result<void>>& f) { return f.wait_for(0s) == std::future_status::ready; };
  for (int i = 0; i < 500 && !ready(first) && !ready(second); ++i) std::this_thread::sleep_for(10ms);
  auto& refused = ready(first) ? first : second;
  auto& waiting = ready(first) ? second : first;
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "User rejected the tool call `write_file`");
  EXPECT_FALSE(ready(waiting));
  EXPECT_TRUE(ctx->approvals.lock()->contains("ap-1"));
  answer("ap-1", true);
  EXPECT_TRUE(waiting.get());
}

TEST_F(Approval, WithoutAFrontEndItRefusesAtOnce) {
  front_end.unsubscribe();
  auto r = agent::request_approval(*ctx, "mcp-client", "shell", params, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No window is open to approve the tool call `shell`; auto-rejected");
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  EXPECT_EQ(ctx->approval_seq.load(), 1u);  // no id was taken
  auto a = audit();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].action, "tool.rejected");
  EXPECT_EQ(a[0].actor, "mcp-client");
  EXPECT_EQ(a[0].detail, (Json{{"reason", r.error()}}));
}
