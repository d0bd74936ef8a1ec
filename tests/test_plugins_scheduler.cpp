// The plug-in job scheduler: schedule texts, the due rule on a fake clock, the tick with real
// python3 runs in a temporary data directory, overlapping runs, and job results that reach a
// chat session through the job reporter and the fake provider.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "app/turn_driver.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "ai/settings_store.hpp"
#include "plugins/schedule.hpp"
#include "plugins/scheduler.hpp"
#include "plugins/sync.hpp"
#include "plugins/table.hpp"
#include "runtime/store.hpp"
#include "session/session.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json::Json;
using SchClock = std::chrono::system_clock;

namespace {

// A local wall-clock instant.
SchClock::time_point sch_at(int y, int mon, int d, int h, int min, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return SchClock::from_time_t(std::mktime(&tm));
}

void sch_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bool sch_wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace

TEST(PluginSchedule, GrammarTable) {
  using plugins::Daily;
  using plugins::Interval;
  struct Case {
    std::string text;
    std::optional<plugins::Schedule> want;
  };
  const Case cases[] = {
      {"every 30s", Interval{30}},
      {"Every 5 M", Interval{300}},
      {"every +2h", Interval{7200}},
      {"  EVERY   7s  ", Interval{7}},
      {"every 99999999s", Interval{99999999}},
      {"daily 9:05", Daily{9, 5}},
      {"DAILY 23:59", Daily{23, 59}},
      {"daily  0 : +0 ", Daily{0, 0}},
      {"every 0m", std::nullopt},
      {"every 5", std::nullopt},
      {"every 5d", std::nullopt},
      {"every 1.5h", std::nullopt},
      {"every5m", std::nullopt},
      {"every s", std::nullopt},
      {"every +s", std::nullopt},
      {"every -5s", std::nullopt},
      {"every 123456789s", std::nullopt},
      {"every 5秒", std::nullopt},
      {"daily 24:00", std::nullopt},
      {"daily 9:60", std::nullopt},
      {"daily 9", std::nullopt},
      {"daily 9:30:00", std::nullopt},
      {"daily 00009:00", std::nullopt},
      {"weekly 9:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::parse_schedule(c.text), c.want) << "'" << c.text << "'";
}

TEST(PluginSchedule, DueRuleOnLocalTime) {
  const plugins::Schedule ten{plugins::Interval{600}};
  const plugins::Schedule nine{plugins::Daily{9, 0}};
  auto ts = [](SchClock::time_point t) { return util::format_local(t); };
  const auto base = sch_at(2026, 3, 10, 12, 0);
  struct Case {
    const plugins::Schedule* s;
    std::optional<std::string> last;
    SchClock::time_point now;
    bool due;
    const char* what;
  };
  const Case cases[] = {
      {&ten, std::nullopt, base, true, "no entry"},
      {&ten, ts(base + 1h), base, true, "an entry in the future"},
      {&ten, ts(base - 9min), base, false, "nine minutes"},
      {&ten, ts(base - 10min), base, true, "ten minutes"},
      {&ten, ts(base - 11min), base, true, "eleven minutes"},
      {&ten, "", base, true, "unreadable entry"},
      {&ten, "2026-03-10T11:00:00", base, true, "other format"},
      {&nine, std::nullopt, sch_at(2026, 3, 10, 8, 59), false, "08:59"},
      {&nine, std::nullopt, sch_at(2026, 3, 10, 9, 0), true, "09:00"},
      {&nine, ts(sch_at(2026, 3, 10, 9, 0, 10)), sch_at(2026, 3, 10, 9, 30), false, "ran today"},
      {&nine, ts(sch_at(2026, 3, 10, 9, 0, 10)), sch_at(2026, 3, 10, 23, 59), false, "later that day"},
      {&nine, ts(sch_at(2026, 3, 9, 9, 0)), sch_at(2026, 3, 10, 15, 0), true, "started at 15:00, ran yesterday"},
      {&nine, ts(sch_at(2026, 3, 9, 9, 0)), sch_at(2026, 3, 10, 8, 0), false, "yesterday, before the time"},
      {&nine, "", sch_at(2026, 3, 10, 8, 59), false, "unreadable, before the time"},
      {&nine, "", sch_at(2026, 3, 10, 10, 0), true, "unreadable, after the time"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::is_due(*c.s, c.last, c.now), c.due) << c.what;
}

TEST(PluginSchedule, JobStateFile) {
  qav_test::TempDir dir;
  EXPECT_TRUE(plugins::load_job_state(dir.path()).empty());
  plugins::save_job_state(dir.path(), {{"p/a", "2026-03-10 12:00:00"}, {"q/b", "x"}});
  const fs::path f = dir.path() / "toolhomes" / "plugins" / "_jobs.json";
  EXPECT_EQ(plugins::jobs_state_path(dir.path()), f);
  std::ifstream in(f);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"p/a\": \"2026-03-10 12:00:00\",\n  \"q/b\": \"x\"\n}");
  EXPECT_EQ(plugins::load_job_state(dir.path()).size(), 2u);
  for (const char* bad : {"[]", R"({"a":1})", "not json", R"({"a":"x","b":null})"}) {
    sch_write(f, bad);
    EXPECT_TRUE(plugins::load_job_state(dir.path()).empty()) << bad;
  }
}

namespace {

// A data directory with plug-ins that have jobs, python3 registered, a fake clock and a
// recording runner around the real one.
struct PluginJobs : testing::Test {
  qav_test::TempDir dir;
  fs::path pdir = dir.path() / "toolhomes" / "plugins";
  std::shared_ptr<state::Ctx> ctx;
  SchClock::time_point now = sch_at(2026, 3, 10, 12, 0);
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> runs;  // runtime word, limit in seconds
  std::map<std::string, std::string> code_by_runtime;
  plugins::SchedulerHooks hooks;

  void SetUp() override {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : qav_test::find_program("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    sch_write(pdir / "p" / "plugin.json", R"J({"jobs":[
      {"name":"file","schedule":"every 1h","runtime":"python3","file":"job.py","code":"print('inline')","session":"S"},
      {"name":"inline","schedule":"Every 60 M","runtime":"  ","code":"import json; print(json.dumps({'n': 2}))"},
      {"name":"nocode","schedule":"every 1h","file":"missing.py","code":"  "},
      {"name":"outside","schedule":"every 1h","file":"../secret.py"},
      {"name":"fail","schedule":"every 1h","code":"import sys; sys.stderr.write('bad'); sys.exit(3)","session":"S"},
      {"name":"never","schedule":"every 5d","code":"print(1)"},
      {"name":"blank-session","schedule":"daily 0:00","code":"print(5)","session":"  "}]})J");
    sch_write(pdir / "p" / "job.py", "import json, sys\nprint(json.dumps({'from': 'file', 'params': json.load(sys.stdin)}))\n");
    sch_write(pdir / "secret.py", "print('secret')");
    sch_write(pdir / "off" / "plugin.json", R"J({"jobs":[{"name":"j","schedule":"every 30s","code":"print(1)"}]})J");
    ctx = state::Ctx::load_from(dir.path());
    ctx->runtimes.lock()->push_back(runtime::Runtime{"python3", "Python", python, "3", "py", "interpret", {}, false, true});
    ctx->config.lock()->disabled_plugins = {"off"};
    plugins::sync(*ctx);
    hooks.now = [this] {
      std::lock_guard l(mu);
      return now;
    };
    hooks.run = [this](state::Ctx& c, const std::string& rt, const std::string& code, std::chrono::seconds limit,
                       std::stop_token stop) {
      {
        std::lock_guard l(mu);
        runs.emplace_back(rt, limit.count());
        code_by_runtime[rt] = code;
      }
      // The runner sees the bounded limit; the real run gets room for a loaded machine.
      return plugins::run_job(c, rt, code, std::max(limit, std::chrono::seconds(60)), stop);
    };
  }

  void advance(std::chrono::seconds d) {
    std::lock_guard l(mu);
    now += d;
  }

  std::vector<audit::AuditEntry> job_audits() {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == "plugin.job") out.push_back(e);
    return out;
  }
  bool idle() {
    return ctx->plugins.running.with([](const std::set<std::string>& r) { return r.empty(); });
  }
  std::string jq(const std::string& filter) {
    auto r = testsupport::run_process({"jq", "-c", filter, plugins::jobs_state_path(dir.path()).string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
};

}  // namespace

TEST_F(PluginJobs, FirstTickAfterThirtySecondsRunsDueJobsOfEnabledPlugins) {
  ctx->config.lock()->tool_timeout_secs = 0;
  std::vector<std::chrono::seconds> sleeps;
  std::stop_source stop;
  hooks.sleep = [&](std::stop_token, std::chrono::seconds d) {
    sleeps.push_back(d);
    if (sleeps.size() > 1) {
      stop.request_stop();
      return false;
    }
    advance(d);
    return true;
  };
  const std::string first_tick = util::format_local(now + 30s);
  plugins::scheduler(ctx, stop.get_token(), hooks);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{30s, 30s}));

  // Started jobs are in the state file at the tick's time; the bad schedule and the disabled
  // plug-in never are.
  EXPECT_EQ(jq("[to_entries[] | [.key, .value]]"),
            "[[\"p/blank-session\",\"" + first_tick + "\"],[\"p/fail\",\"" + first_tick + "\"],[\"p/file\",\"" +
                first_tick + "\"],[\"p/inline\",\"" + first_tick + "\"],[\"p/nocode\",\"" + first_tick +
                "\"],[\"p/outside\",\"" + first_tick + "\"]]");
  ASSERT_TRUE(sch_wait([&] { return job_audits().size() == 6 && idle(); }));
  std::map<std::string, std::string> audits;
  for (const auto& e : job_audits()) {
    EXPECT_EQ(e.actor, "host");
    audits[e.target] = e.detail.dump() + (e.ok ? " ok" : " failed");
  }
  EXPECT_EQ(audits, (std::map<std::string, std::string>{
                        {"p/blank-session", R"({"ok":true,"runtime":"py"} ok)"},
                        {"p/fail", R"({"ok":false,"runtime":"py"} failed)"},
                        {"p/file", R"({"ok":true,"runtime":"python3"} ok)"},
                        {"p/inline", R"({"ok":true,"runtime":"py"} ok)"},
                        {"p/nocode", R"({"error":"no code"} failed)"},
                        {"p/outside", R"({"error":"no code"} failed)"},
                    }));
  {
    std::lock_guard l(mu);
    std::ranges::sort(runs);
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, int64_t>>{{"py", 1}, {"py", 1}, {"py", 1}, {"python3", 1}}));
    runs.clear();
    // The file wins over the inline code.
    EXPECT_EQ(code_by_runtime["python3"], "import json, sys\nprint(json.dumps({'from': 'file', 'params': json.load(sys.stdin)}))\n");
  }

  // Nothing is due half an hour later; re-enabled, the other plug-in's job runs at the next tick,
  // with the limit bounded to 600 s.
  ctx->config.lock()->tool_timeout_secs = 900;
  advance(30min);
  EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 0u);
  ctx->config.lock()->disabled_plugins.clear();
  EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 1u);
  ASSERT_TRUE(sch_wait([&] { return job_audits().size() == 7 && idle(); }));
  EXPECT_EQ(jq(R"(.["off/j"])"), "\"" + util::format_local(now) + "\"");
  std::lock_guard l(mu);
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, int64_t>>{{"py", 600}}));
}

TEST_F(PluginJobs, ARunStillGoingIsNotStartedAgainAndKeepsItsStart) {
  sch_write(pdir / "p" / "plugin.json", R"({"jobs":[{"name":"slow","schedule":"every 1s","code":"x"}]})");
  plugins::sync(*ctx);
  std::atomic<int> active{0}, most{0}, started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hooks.run = [&](state::Ctx&, const std::string&, const std::string&, std::chrono::seconds, std::stop_token) {
    most = std::max(most.load(), ++active);
    ++started;
    released.wait();
    --active;
    return Result<Json>(Json::object());
  };
  EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 1u);
  const std::string first = jq(R"(.["p/slow"])");
  for (int i = 0; i < 3; ++i) {
    advance(30s);
    EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 0u);
  }
  EXPECT_EQ(jq(R"(.["p/slow"])"), first);
  release.set_value();
  ASSERT_TRUE(sch_wait([&] { return idle(); }));
  advance(30s);
  EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 1u);
  ASSERT_TRUE(sch_wait([&] { return started == 2 && idle(); }));
  EXPECT_EQ(most, 1);
}

TEST_F(PluginJobs, ResultsReachTheSessionThroughTheReporter) {
  fakes::FakeProvider fake;
  fake.start();
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
  ctx->config.lock()->tool_approval = "allow_all";
  auto s = session::Session::make("jobs");
  s.id = "S";
  ctx->sessions.lock()->sessions.push_back(std::move(s));
  events::Subscription front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  app::install_turn_seams(*ctx);
  auto reporter = shellbg::start_notifier(ctx);
  ASSERT_TRUE(reporter.active());

  sch_write(pdir / "p" / "plugin.json", R"J({"jobs":[
    {"name":"ok","schedule":"every 1h","code":"import json; print(json.dumps({'a': 1, 'b': [2]}))","session":"S"},
    {"name":"fail","schedule":"every 1h","code":"import sys; sys.stderr.write('bad'); sys.exit(3)","session":"S"},
    {"name":"boom","schedule":"every 1h","code":"throw","session":"S"}]})J");
  plugins::sync(*ctx);
  hooks.run = [](state::Ctx& c, const std::string& rt, const std::string& code, std::chrono::seconds,
                 std::stop_token stop) -> Result<Json> {
    // "slow" waits to be given up; "boom" fails as a task.
    if (code == "wait") {
      while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
      return Json::object();
    }
    if (code == "throw") throw std::runtime_error("boom");
    return plugins::run_job(c, rt, code, 60s, stop);
  };
  EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 3u);
  ASSERT_TRUE(sch_wait([&] { return idle(); }, 60s));
  // A run that outlasts the wait is given up and told as failed.
  sch_write(pdir / "q" / "plugin.json", R"J({"jobs":[{"name":"slow","schedule":"every 1h","code":"wait","session":"S"}]})J");
  plugins::sync(*ctx);
  hooks.job_wait = 1s;
  EXPECT_EQ(plugins::run_due_jobs(ctx, hooks), 1u);

  auto user_messages = [&] {
    std::vector<std::string> out;
    auto store = ctx->sessions.lock();
    for (const auto& sess : store->sessions)
      if (sess.id == "S")
        for (const auto& m : sess.messages)
          if (m.role == "user") out.push_back(m.content);
    return out;
  };
  ASSERT_TRUE(sch_wait([&] { return user_messages().size() == 4; }, 60s)) << user_messages().size();
  const auto msgs = user_messages();
  auto find = [&](const std::string& job) {
    for (const auto& m : msgs)
      if (m.find("（job plugin:" + job + "）") != std::string::npos) return m;
    ADD_FAILURE() << job;
    return std::string();
  };
  const std::string ok = find("p/ok");
  EXPECT_TRUE(ok.starts_with("[后台任务完成] 命令 `定时任务 ok（插件 p）`（job plugin:p/ok）已结束，退出码 0。")) << ok;
  EXPECT_NE(ok.find("--- stdout ---\n{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}\n--- stderr ---\n(空)"), std::string::npos)
      << ok;
  const std::string fail = find("p/fail");
  EXPECT_TRUE(fail.starts_with("[后台任务失败] 命令 `定时任务 fail（插件 p）`（job plugin:p/fail）已结束，退出码 1。")) << fail;
  EXPECT_NE(fail.find("--- stdout ---\n(空)\n--- stderr ---\nExecution failed (exit code Some(3)): bad"), std::string::npos)
      << fail;
  EXPECT_NE(find("q/slow").find("--- stderr ---\njob timed out (1s)"), std::string::npos);
  EXPECT_NE(find("p/boom").find("--- stderr ---\ntask failed: boom"), std::string::npos);
  // Each report got its follow-up turn from the fake provider.
  EXPECT_TRUE(sch_wait([&] { return fake.requests().size() >= 4; }));
}
