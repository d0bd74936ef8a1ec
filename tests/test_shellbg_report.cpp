// Job completion reports: the report's text, and the reporter that appends it to a busy session
// or asks for a follow-up turn of an idle one, one report after another.
#include <gtest/gtest.h>

#include "agent/turn_table.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "events/bus.hpp"
#include "session/session.hpp"
#include "shellbg/jobs.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

const std::string kDone = "请基于上面的结果继续推进任务；若任务已全部完成，直接给出结论即可，不要重复执行该命令。";

shellbg::JobDone done_of(std::string command, std::string out, std::string err, std::string status,
                         std::optional<int32_t> code) {
  return {"s", "sh1", std::move(command), std::move(out), std::move(err), std::move(status), code};
}

// The part of a report after "--- stdout ---\n" and before "\n--- stderr ---".
std::string stdout_part(const std::string& report) {
  const size_t from = report.find("--- stdout ---\n") + 15;
  return report.substr(from, report.find("\n--- stderr ---") - from);
}

}  // namespace

TEST(JobReport, Texts) {
  EXPECT_EQ(shellbg::report_text(done_of("true", "", "", "done", 0)),
            "[后台任务完成] 命令 `true`（job sh1）已结束，退出码 0。" + kDone +
                "\n--- stdout ---\n(空)\n--- stderr ---\n(空)");
  EXPECT_EQ(shellbg::report_text(done_of("x", "out\n\n \n", "oops\n", "done", std::nullopt)),
            "[后台任务完成] 命令 `x`（job sh1）已结束，退出码 ?。" + kDone + "\n--- stdout ---\nout\n--- stderr ---\noops");

  struct Case {
    std::string status;
    std::string starts;
  };
  const Case headers[] = {
      {"timeout", "[后台任务超时终止] 命令 `x`（job sh1）已结束，退出码 -1。命令运行超过后台上限（6 小时）被强制终止"},
      {"cancelled", "[后台任务已手动停止] 命令 `x`（job sh1）已结束，退出码 -1。命令被用户手动停止"},
      {"failed", "[后台任务失败] 命令 `x`（job sh1）已结束，退出码 -1。任务执行失败"},
      {"whatever", "[后台任务完成] 命令 `x`（job sh1）已结束，退出码 -1。请基于"},
  };
  for (const auto& c : headers) {
    EXPECT_TRUE(shellbg::report_text(done_of("x", "", "", c.status, -1)).starts_with(c.starts)) << c.status;
  }

  // The command is quoted up to 120 bytes, cut at a character boundary.
  const std::string c120(120, 'c');
  EXPECT_NE(shellbg::report_text(done_of(c120, "", "", "done", 0)).find("`" + c120 + "`"), std::string::npos);
  EXPECT_NE(shellbg::report_text(done_of(c120 + "d", "", "", "done", 0)).find("`" + c120 + "…`"), std::string::npos);
  std::string han;
  for (int i = 0; i < 41; ++i) han += "中";
  EXPECT_NE(shellbg::report_text(done_of(han, "", "", "done", 0)).find("`" + han.substr(0, 120) + "…`"),
            std::string::npos);
}

TEST(JobReport, OutputLimitsKeepHeadAndTail) {
  struct Case {
    std::string status;
    size_t limit;
  };
  for (const Case& c : {Case{"done", 16000}, Case{"failed", 16000}, Case{"cancelled", 4000}, Case{"timeout", 4000}}) {
    // Exactly the limit (trailing blank lines not counted) stays whole.
    const std::string exact(c.limit, 'a');
    EXPECT_EQ(stdout_part(shellbg::report_text(done_of("x", exact + "\n\n", "", c.status, 0))), exact) << c.status;
    // One byte more keeps three quarters of the limit from the head and a quarter from the tail.
    const std::string over = std::string(c.limit - c.limit / 4, 'h') + "m" + std::string(c.limit / 4, 't');
    EXPECT_EQ(stdout_part(shellbg::report_text(done_of("x", over, "", c.status, 0))),
              std::string(c.limit - c.limit / 4, 'h') + "\n…\n" + std::string(c.limit / 4, 't'))
        << c.status;
  }
  // Standard error has its own limit.
  const std::string err = shellbg::report_text(done_of("x", "", std::string(6000, 'e'), "done", 0));
  EXPECT_TRUE(err.ends_with("\n--- stderr ---\n" + std::string(6000, 'e')));
  const std::string err_over = shellbg::report_text(done_of("x", "", std::string(6001, 'e'), "done", 0));
  EXPECT_TRUE(err_over.ends_with(std::string(4500, 'e') + "\n…\n" + std::string(1500, 'e')));
}

namespace {

// A context with sessions, a running reporter and a follow-up hook that records its calls and
// can be held.
struct Reporter : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::pair<std::string, std::string>> turns;  // (session, message)
  std::vector<std::string> updated;                         // "sessions-updated" payloads
  bool hold = false;
  std::function<Result<void>(const std::string&)> turn_result = [](const std::string&) { return Result<void>(); };

  events::Subscription front_end = ctx->events.subscribe("sessions-updated", [this](const std::string&, const Json& p) {
    std::lock_guard lock(mu);
    updated.push_back(p.get<std::string>());
    cv.notify_all();
  });

  void SetUp() override {
    shellbg::set_follow_up(*ctx, [this](state::Ctx&, const std::string& sid, const std::string& message,
                                        std::stop_token stop) -> Result<void> {
      std::unique_lock lock(mu);
      turns.emplace_back(sid, message);
      cv.notify_all();
      cv.wait(lock, stop, [&] { return !hold; });
      return turn_result(sid);
    });
  }

  std::string add_session() {
    session::Session s = session::Session::make("t");
    ctx->sessions.lock()->sessions.push_back(s);
    return s.id;
  }

  std::vector<ai::ChatMessage> messages(const std::string& sid) {
    auto store = ctx->sessions.lock();
    auto* s = store->get_mut(sid);
    return s ? s->messages : std::vector<ai::ChatMessage>{};
  }

  void wait_updated(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return updated.size() >= n; })) << "sessions-updated " << updated.size();
  }

  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  shellbg::JobDone done_for(const std::string& sid, std::string job) {
    return {sid, std::move(job), "cmd", "out", "", "done", 0};
  }
};

}  // namespace

TEST_F(Reporter, BusySessionGetsAnAppendedMessageIdleOneAFollowUpTurnInOrder) {
  auto notifier = shellbg::start_notifier(ctx);
  ASSERT_TRUE(notifier.active());
  const std::string idle = add_session();
  const std::string busy = add_session();
  auto busy_turn = agent::acquire_turn(state::turn_table(ctx), busy);
  ASSERT_TRUE(busy_turn);
  {
    std::lock_guard lock(mu);
    hold = true;
  }

  // Real jobs: the idle session's ends first and its turn is held.
  shellbg::CtxJobs sink(*ctx);
  ASSERT_TRUE(shellbg::run({.command = "echo idle", .session_id = idle, .background = true}, "bash", sink));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !turns.empty(); }));
  }
  ASSERT_TRUE(shellbg::run({.command = "echo busy", .session_id = busy, .background = true}, "bash", sink));
  // The busy session's report waits for the turn in hand.
  for (int i = 0; i < 1500 && !shellbg::list(*ctx).empty(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(messages(busy).empty());
  release();
  wait_updated(2);

  std::lock_guard lock(mu);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].first, idle);
  EXPECT_TRUE(turns[0].second.starts_with("[后台任务完成] 命令 `echo idle`（job sh1）已结束，退出码 0。"));
  EXPECT_TRUE(turns[0].second.ends_with("--- stdout ---\nidle\n--- stderr ---\n(空)"));
  EXPECT_TRUE(messages(idle).empty());  // the turn appends, not the reporter
  auto appended = messages(busy);
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_EQ(appended[0].role, "user");
  EXPECT_TRUE(appended[0].content.starts_with("[后台任务完成] 命令 `echo busy`（job sh2）"));
  EXPECT_EQ(updated, (std::vector<std::string>{idle, busy}));
  // The appended message was saved.
  auto on_disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(on_disk);
  ASSERT_TRUE(on_disk->get_mut(busy));
  EXPECT_EQ(on_disk->get_mut(busy)->messages.size(), 1u);
}

TEST_F(Reporter, ReportsAreAppendedWhenNoTurnCanTakeThem) {
  auto notifier = shellbg::start_notifier(ctx);
  const std::string refused = add_session();
  const std::string failed = add_session();
  const std::string thrown = add_session();
  const std::string unhooked = add_session();
  turn_result = [&](const std::string& sid) -> Result<void> {
    if (sid == refused) return fail("该会话已有正在执行的回合，请等待完成后再发送新消息");
    if (sid == thrown) throw std::runtime_error("boom");
    return fail("provider down");
  };
  shellbg::notify_session_result(*ctx, done_for(refused, "sh1"));  // a turn began meanwhile
  shellbg::notify_session_result(*ctx, done_for(failed, "sh2"));   // the turn had it, then failed
  shellbg::notify_session_result(*ctx, done_for(thrown, "sh3"));   // the reporter carries on
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return turns.size() == 3; }));
  }
  shellbg::set_follow_up(*ctx, nullptr);
  shellbg::notify_session_result(*ctx, done_for(unhooked, "sh4"));  // no turn loop installed
  wait_updated(3);

  EXPECT_EQ(messages(refused).size(), 1u);
  EXPECT_TRUE(messages(failed).empty());
  EXPECT_TRUE(messages(thrown).empty());
  ASSERT_EQ(messages(unhooked).size(), 1u);
  EXPECT_NE(messages(unhooked)[0].content.find("（job sh4）"), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(updated, (std::vector<std::string>{refused, failed, unhooked}));
}

TEST_F(Reporter, StoppedAndMissingSessionsGetNothing) {
  const std::string stopped = add_session();
  const std::string later = add_session();
  // Before a reporter runs, completions are dropped.
  shellbg::notify_session_result(*ctx, done_for(later, "sh1"));
  auto notifier = shellbg::start_notifier(ctx);
  EXPECT_FALSE(shellbg::start_notifier(ctx).active());  // one reporter per context
  agent::register_interrupt(ctx->turns, stopped)->store(true);
  shellbg::notify_session_result(*ctx, done_for(stopped, "sh2"));
  shellbg::notify_session_result(*ctx, done_for("no-such-session", "sh3"));
  shellbg::notify_session_result(*ctx, done_for(later, "sh4"));
  wait_updated(1);
  std::lock_guard lock(mu);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].second.find("（job sh4）"), std::string::npos);
  EXPECT_EQ(updated, (std::vector<std::string>{later}));
  EXPECT_TRUE(messages(stopped).empty());
}

TEST_F(Reporter, AppendingKeepsTheNewest200Messages) {
  const std::string sid = add_session();
  {
    auto store = ctx->sessions.lock();
    auto* s = store->get_mut(sid);
    for (int i = 0; i < 200; ++i) s->messages.push_back(ai::ChatMessage::user(std::to_string(i)));
  }
  shellbg::push_system_user(*ctx, sid, "report");
  auto kept = messages(sid);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().content, "1");
  EXPECT_EQ(kept.back().content, "report");
  wait_updated(1);
}

TEST_F(Reporter, StoppingTheNotifierAbandonsTheTurnInHand) {
  const std::string sid = add_session();
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  auto notifier = shellbg::start_notifier(ctx);
  shellbg::notify_session_result(*ctx, done_for(sid, "sh1"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !turns.empty(); }));
  }
  notifier.stop();  // returns although the turn is held
  EXPECT_FALSE(notifier.active());
  // The next reporter takes over.
  auto next = shellbg::start_notifier(ctx);
  EXPECT_TRUE(next.active());
}
