// The application's side of the guardian on a context of a fresh data directory: arming (with
// and without QAV_GUARDIAN, the key repair, handing the watch over), the watchdog's check, the
// drain of the event log into the audit log and the diagnostics value. The guardians started
// here are guardian_probe (the real loop with a short pass), ended by their pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "audit/log.hpp"
#include "config/config.hpp"
#include "guardian/event_log.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "guardian/watch.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

std::filesystem::path watch_probe() { return std::filesystem::path(QAV_BINARY).parent_path() / "guardian_probe"; }

bool watch_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct GuardianWatch : testing::Test {
  qav_test::TempDir dir;
  qav_test::ScopedEnv period{"GUARDIAN_PROBE_PERIOD_MS", "100"};
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::string key = ctx->config.lock()->client_key;
  std::vector<uint32_t> guardians;  // started by arming here

  void TearDown() override {
    for (auto pid : guardians)
      if (guardian::pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  std::filesystem::path state_file() const { return dir.path() / "guardian.json"; }
  guardian::StateRead state() const { return guardian::load_state_verified(state_file(), key); }
  // The guardian that took the watch after an arm, remembered for the clean-up.
  uint32_t running_guardian() {
    uint32_t g = 0;
    EXPECT_TRUE(watch_eventually([&] {
      auto s = state();
      g = s ? s->guardian_pid : 0;
      return g != 0 && guardian::pid_alive(g);
    })) << "no guardian took the watch";
    if (g) guardians.push_back(g);
    return g;
  }
  std::vector<audit::AuditEntry> audit_with(std::string_view prefix) {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action.starts_with(prefix)) out.push_back(e);
    return out;
  }
};

TEST_F(GuardianWatch, WithoutTheVariableArmingMarksTheExitExpected) {
  qav_test::ScopedEnv off("QAV_GUARDIAN", std::nullopt);
  guardian::write_state_signed({4242, 77, false}, state_file(), key);
  guardian::arm(*ctx, watch_probe());
  auto s = state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->expect_exit);
  EXPECT_EQ(s->pid, 4242u);
  EXPECT_EQ(s->guardian_pid, 77u);
  guardian::Watchdog w;
  w.last_arm -= 1h;
  guardian::watchdog_check(*ctx, w, watch_probe());
  EXPECT_EQ(state()->guardian_pid, 77u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "guardian.log"));
}

TEST_F(GuardianWatch, ArmingRepairsTheKeyStartsAGuardianAndHandsTheWatchOver) {
  qav_test::ScopedEnv on("QAV_GUARDIAN", "");
  // "config.json" holds another key than memory: saved from memory before the guardian starts.
  ASSERT_TRUE(util::write_file(dir.path() / "config.json", R"({"client_key":"other"})"));
  guardian::arm(*ctx, watch_probe());
  EXPECT_EQ(guardian::load_client_key(dir.path()), key);
  auto drift = audit_with("guardian.key_drift");
  ASSERT_EQ(drift.size(), 1u);
  EXPECT_EQ(drift[0].actor, "local-app");
  EXPECT_EQ(drift[0].target, "QAV");
  EXPECT_EQ(drift[0].detail, (Json{{"resynced", true}}));
  const uint32_t g = running_guardian();
  EXPECT_EQ(guardian::process_exe_id(g), guardian::file_id(watch_probe()));
  auto s = state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(s->expect_exit);

  // Armed again while it lives: it keeps the watch, no second guardian and no key record.
  guardian::arm(*ctx, watch_probe());
  s = state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->guardian_pid, g);
  EXPECT_FALSE(s->expect_exit);
  guardian::Watchdog w;
  w.last_arm -= 1h;
  guardian::watchdog_check(*ctx, w, watch_probe());
  EXPECT_EQ(state()->guardian_pid, g);
  EXPECT_EQ(audit_with("guardian.key_drift").size(), 1u);

  // An orderly exit ends it within a pass. The quit may last longer (an update being
  // installed): neither the watchdog nor a late arm starts another guardian, which would
  // relaunch the program after its exit.
  guardian::expect_exit(*ctx);
  EXPECT_TRUE(watch_eventually([&] { return !guardian::pid_alive(g); }, 20s));  // ten passes
  guardian::watchdog_check(*ctx, w, watch_probe());
  guardian::arm(*ctx, watch_probe());
  s = state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->expect_exit);
  EXPECT_EQ(s->guardian_pid, g);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "guardian.log"));
}

// A watchdog check that had found the guardian gone and arms while the quit announces the exit:
// whichever of the two reaches the state file first, the file ends with the exit expected.
TEST_F(GuardianWatch, AnArmRacingTheExitAnnouncementLeavesTheExitExpected) {
  qav_test::ScopedEnv on("QAV_GUARDIAN", "1");
  for (int round = 0; round < 20; ++round) {
    auto c = state::Ctx::load_from(dir.path());
    guardian::write_state_signed({1, 0, false}, state_file(), key);
    std::thread arming([&] { guardian::arm(*c, watch_probe()); });
    guardian::expect_exit(*c);
    arming.join();
    auto s = state();
    ASSERT_TRUE(s) << round;
    EXPECT_TRUE(s->expect_exit) << round;
    // A guardian started by the arm reads the mark and ends.
    if (s->guardian_pid != 0 && s->guardian_pid != 1) {
      guardians.push_back(s->guardian_pid);
      EXPECT_TRUE(watch_eventually([&] { return !guardian::pid_alive(s->guardian_pid); }, 20s)) << round;
    }
  }
}

TEST_F(GuardianWatch, AGuardianOfAnotherExecutableIsNotHandedTheWatch) {
  qav_test::ScopedEnv on("QAV_GUARDIAN", "1");
  testsupport::BackgroundProcess other({"sleep", "30"});
  const auto other_pid = static_cast<uint32_t>(other.pid());
  guardian::write_state_signed({1, other_pid, false, 0, guardian::process_start_time(other_pid).value_or(0)},
                               state_file(), key);
  guardian::arm(*ctx, watch_probe());
  EXPECT_NE(running_guardian(), other_pid);
}

TEST_F(GuardianWatch, AfterATamperEndTheWatchdogArmsAtMostOnceAMinute) {
  qav_test::ScopedEnv on("QAV_GUARDIAN", "1");
  guardian::write_state_signed({1, 0, false}, state_file(), key);
  guardian::append_event(dir.path() / "guardian.log", "tamper", "handshake invalid at startup; exiting for re-arm");
  guardian::Watchdog w;  // armed just now
  guardian::watchdog_check(*ctx, w, watch_probe());
  EXPECT_EQ(state()->pid, 1u);
  w.last_arm -= 61s;
  guardian::watchdog_check(*ctx, w, watch_probe());
  EXPECT_EQ(state()->pid, static_cast<uint32_t>(::getpid()));
  running_guardian();

  // Any failure to verify arms too (here: another key).
  guardian::write_state_signed({1, 0, false}, state_file(), "other");
  guardian::Watchdog later;
  later.last_arm -= 1h;
  guardian::watchdog_check(*ctx, later, watch_probe());
  ASSERT_TRUE(state());
  running_guardian();
}

TEST_F(GuardianWatch, DrainTurnsValidLinesIntoAuditRecords) {
  const auto log = dir.path() / "guardian.log";
  const std::string a = guardian::event_line({"2026-01-02 03:04:05", "restart", "main pid 1 died; relaunched as 2"});
  const std::string b = guardian::event_line({"2026-01-02 03:04:07", "giveup", "consecutive restarts exceeded 10"});
  const std::string c = guardian::event_line({"2026-01-02 03:04:09", "spawn_err", "line\none"});
  ASSERT_TRUE(util::write_file(log, a + "\n" + "not json\n" + b + "\r\n\n" + c));
  guardian::drain_log(*ctx);
  EXPECT_FALSE(std::filesystem::exists(log));
  auto records = audit_with("guardian.");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].action, "guardian.restart");
  EXPECT_EQ(records[0].actor, "guardian");
  EXPECT_EQ(records[0].target, "QAV");
  EXPECT_TRUE(records[0].ok);
  EXPECT_EQ(records[0].detail, (Json{{"at", "2026-01-02 03:04:05"}, {"detail", "main pid 1 died; relaunched as 2"}}));
  EXPECT_EQ(records[1].action, "guardian.giveup");
  EXPECT_EQ(records[2].detail["detail"], "line\none");
  EXPECT_EQ(records[3].action, "guardian.summary");
  EXPECT_EQ(records[3].detail, (Json{{"events", 3}}));

  // Nothing valid: the file stays and nothing is recorded.
  ASSERT_TRUE(util::write_file(log, "junk\n{}\n"));
  guardian::drain_log(*ctx);
  EXPECT_EQ(util::read_file(log), "junk\n{}\n");
  EXPECT_EQ(audit_with("guardian.").size(), 4u);
  guardian::drain_log(*ctx);
  EXPECT_TRUE(std::filesystem::exists(log));
}

TEST_F(GuardianWatch, DiagnosticsShowTheErrorOrTheStateWithArmed) {
  auto d = ipc::make_dispatcher(ctx);
  auto guardian_value = [&] { return d->call("get_diagnostics", "{}").value["guardian"]; };
  EXPECT_EQ(guardian_value(), (Json{{"error", "Missing"}}));
  guardian::write_state_signed({5, 6, false}, state_file(), "other");
  EXPECT_EQ(guardian_value(), (Json{{"error", "Tampered"}}));
  // A live guardian (this process stands in for one) holds the watch.
  const auto self = static_cast<uint32_t>(::getpid());
  guardian::write_state_signed({5, self, false}, state_file(), key);
  auto v = guardian_value();
  EXPECT_EQ(v["armed"], true);
  EXPECT_EQ(v["pid"], 5);
  EXPECT_EQ(v["guardian_pid"], self);
  EXPECT_EQ(v["expect_exit"], false);
  guardian::expect_exit(*ctx);
  EXPECT_EQ(guardian_value()["armed"], false);
  guardian::write_state_signed({5, self, false, 0, guardian::process_start_time(self).value_or(0) + 1}, state_file(), key);
  EXPECT_EQ(guardian_value()["armed"], false);
}

}  // namespace
