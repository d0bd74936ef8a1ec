// The guardian as processes: the real loop in guardian_probe (a stand-in application that links
// the guardian), watching probes that die or quit on command, each test in its own data folder
// with a short pass. Every process is ended by its pid: the ones started here, and the probes
// that their guardian started.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guardian/event_log.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;

namespace {

std::string probe_program() { return (std::filesystem::path(QAV_BINARY).parent_path() / "guardian_probe").string(); }

// The probe and the guardian start in well under a second; a sanitizer build of them on a loaded
// machine, several at once, takes many seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kEventually = 40s;
#else
constexpr std::chrono::milliseconds kEventually = 10s;
#endif

bool process_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventually) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class GuardianProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(util::write_file(dir() / "config.json", R"({"client_key":"K"})"));
  }

  void TearDown() override {
    // Probes the guardian started are ours too: end the live ones by their pid.
    for (auto pid : probe_pids())
      if (guardian::pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    processes_.clear();
  }

  const std::filesystem::path& dir() const { return data_.path(); }
  std::filesystem::path state() const { return dir() / "guardian.json"; }
  std::filesystem::path log() const { return dir() / "guardian.log"; }

  BackgroundProcess& start(std::vector<std::string> argv) {
    processes_.push_back(std::make_unique<BackgroundProcess>(std::move(argv)));
    return *processes_.back();
  }
  BackgroundProcess& start_app() {
    const size_t before = probe_pids().size();
    auto& p = start({probe_program()});
    EXPECT_TRUE(process_eventually([&] { return probe_pids().size() > before; }));
    return p;
  }
  BackgroundProcess& start_guardian() {
    auto& g = start({probe_program(), "--qav-guardian", state().string(), log().string()});
    EXPECT_TRUE(process_eventually([&] {
      auto s = guardian::load_state_verified(state(), "K");
      return s && s->guardian_pid == static_cast<uint32_t>(g.pid());
    })) << "the guardian did not take the watch";
    return g;
  }
  void watch(uint32_t pid, uint64_t start) { guardian::write_state_signed({pid, 0, false, start, 0}, state(), "K"); }

  std::vector<uint32_t> probe_pids() const {
    std::vector<uint32_t> out;
    std::ifstream in(dir() / "probe.pids");
    for (uint32_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
  void command(std::string_view what, uint32_t pid) {
    ASSERT_TRUE(util::write_file(dir() / (std::string(what) + "." + std::to_string(pid)), ""));
  }
  std::vector<guardian::GuardianEvent> events() const {
    std::vector<guardian::GuardianEvent> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);)
      if (auto e = guardian::parse_event(line)) out.push_back(*e);
    return out;
  }

  qav_test::TempDir data_;
  qav_test::ScopedEnv probe_dir_{"GUARDIAN_PROBE_DIR", data_.path().string()};
  qav_test::ScopedEnv period_{"GUARDIAN_PROBE_PERIOD_MS", "100"};
  std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

TEST_F(GuardianProcess, RelaunchesAnUnexpectedEndAndStopsAtAnExpectedOne) {
  auto& app = start_app();
  const auto first = static_cast<uint32_t>(app.pid());
  watch(first, guardian::process_start_time(first).value_or(0));
  auto& g = start_guardian();

  command("stop", first);
  ASSERT_TRUE(process_eventually([&] { return probe_pids().size() == 2; })) << "no relaunch";
  const uint32_t second = probe_pids()[1];
  ASSERT_TRUE(process_eventually([&] { return !events().empty(); }));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "restart");
  EXPECT_EQ(ev[0].detail, "main pid " + std::to_string(first) + " died; relaunched as " + std::to_string(second));
  // The event is logged under the state file's lock before the state is written there.
  auto s = guardian::load_state_verified(state(), "K");
  EXPECT_TRUE(process_eventually([&] {
    s = guardian::load_state_verified(state(), "K");
    return s && s->pid == second;
  }));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, second);
  EXPECT_EQ(s->pid_start, guardian::process_start_time(second).value_or(1));
  EXPECT_EQ(s->guardian_pid, static_cast<uint32_t>(g.pid()));

  // An orderly quit of the relaunched application: the guardian ends within a pass, silently.
  command("quit", second);
  auto end = g.wait(30s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(probe_pids().size(), 2u);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(GuardianProcess, GivesUpAfterTenRelaunchesThatDieAtOnce) {
  ASSERT_TRUE(util::write_file(dir() / "die", ""));
  auto& app = start({probe_program()});
  const auto first = static_cast<uint32_t>(app.pid());
  watch(first, 0);
  auto& g = start_guardian();
  auto end = g.wait(15s);
  ASSERT_FALSE(end.timed_out);
  auto ev = events();
  ASSERT_EQ(ev.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(ev[i].event, "restart") << i;
  EXPECT_EQ(ev[10].event, "giveup");
  EXPECT_EQ(ev[10].detail, "consecutive restarts exceeded 10");
  EXPECT_EQ(probe_pids().size(), 11u);  // the first and ten relaunches
}

TEST_F(GuardianProcess, RelaunchCountStartsAgainOnceARelaunchHasLived) {
  // With a limit of 2, each relaunch lives past the recovery time before it dies: four deaths
  // and no end in "giveup".
  qav_test::ScopedEnv recover("GUARDIAN_PROBE_RECOVER_MS", "150");
  qav_test::ScopedEnv limit("GUARDIAN_PROBE_LIMIT", "2");
  auto& app = start_app();
  watch(static_cast<uint32_t>(app.pid()), 0);
  auto& g = start_guardian();
  for (size_t round = 1; round <= 4; ++round) {
    const uint32_t current = probe_pids().back();
    std::this_thread::sleep_for(600ms);  // recovered at a pass 150 ms after the relaunch
    command("stop", current);
    ASSERT_TRUE(process_eventually([&] { return probe_pids().size() == round + 1; })) << round;
  }
  EXPECT_TRUE(guardian::pid_alive(static_cast<uint32_t>(g.pid())));
  for (const auto& e : events()) EXPECT_EQ(e.event, "restart");
}

TEST_F(GuardianProcess, MissingStateFileIsLoggedOnceAndTheLastStateStillHolds) {
  auto& app = start_app();
  const auto first = static_cast<uint32_t>(app.pid());
  watch(first, 0);
  auto& g = start_guardian();
  std::filesystem::remove(state());
  ASSERT_TRUE(process_eventually([&] { return !events().empty(); }));
  std::this_thread::sleep_for(600ms);  // more passes without a file
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, "state_invalid");
  EXPECT_EQ(ev[0].detail, "handshake unreadable (Missing); keep last known state");

  // Good again, then a file under another key: one "tamper", and still the watch goes on.
  guardian::write_state_signed({first, static_cast<uint32_t>(g.pid()), false}, state(), "K");
  std::this_thread::sleep_for(600ms);
  guardian::write_state_signed({first, 1, false}, state(), "other");
  ASSERT_TRUE(process_eventually([&] { return events().size() >= 2; }));
  std::this_thread::sleep_for(400ms);
  ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, "tamper");
  EXPECT_EQ(ev[1].detail, "handshake hmac invalid; keep last known state");
  command("stop", first);
  ASSERT_TRUE(process_eventually([&] { return events().size() == 3; }));
  EXPECT_EQ(events()[2].event, "restart");
}

TEST_F(GuardianProcess, AdoptsARotatedKeyAndEndsWhenAnotherGuardianTakesTheWatch) {
  auto& app = start_app();
  const auto first = static_cast<uint32_t>(app.pid());
  watch(first, 0);
  auto& g = start_guardian();
  // The key changes in "config.json" and the file is signed with it, naming another guardian.
  ASSERT_TRUE(util::write_file(dir() / "config.json", R"({"client_key":"K2"})"));
  guardian::write_state_signed({first, 1, false}, state(), "K2");
  auto end = g.wait(30s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(probe_pids().size(), 1u);
}

TEST_F(GuardianProcess, ALivePidThatStartedAtAnotherTimeIsRelaunched) {
  auto& app = start_app();
  const auto first = static_cast<uint32_t>(app.pid());
  watch(first, guardian::process_start_time(first).value_or(0) + 1);
  start_guardian();
  // The relaunched probe may write its pid before the guardian's log line lands.
  ASSERT_TRUE(process_eventually([&] { return probe_pids().size() == 2 && !events().empty(); }));
  EXPECT_TRUE(guardian::pid_alive(first));
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].detail.find("main pid " + std::to_string(first) + " died"), 0u) << ev[0].detail;
}

// A process whose main thread has ended while another thread still runs (a killed application
// whose thread finishes a write) keeps its files and locks: it is not dead yet.
TEST(GuardianLiveness, AProcessIsAliveUntilItsLastThreadEnds) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t t;
    ::pthread_create(&t, nullptr, [](void* fd) -> void* {
      char b;
      (void)!::read(*static_cast<int*>(fd), &b, 1);
      ::_exit(0);
    }, &go[0]);
    ::syscall(SYS_exit, 0);  // this thread alone, without unwinding the test's frames
  }
  ::close(go[0]);
  const auto pid = static_cast<uint32_t>(child);
  const auto leader_state = [&] {
    auto text = util::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  const auto eventually = [](const std::function<bool()>& f) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!f() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return f();
  };
  ASSERT_TRUE(eventually([&] { return leader_state() == 'Z'; }));
  EXPECT_TRUE(guardian::pid_alive(pid));
  EXPECT_TRUE(guardian::pid_alive(pid, guardian::process_start_time(pid).value_or(0)));
  // The last thread ends: the process is a zombie as a whole, and dead before it is reaped.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return !guardian::pid_alive(pid); }));
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
}

TEST_F(GuardianProcess, StartsWithoutKeyOrValidStateEndWithTamper) {
  struct Case {
    const char* config;
    bool state;
    const char* detail;
  } cases[] = {
      {R"({"port":1})", true, "config unreadable; cannot verify handshake; exiting"},
      {R"({"client_key":"K"})", false, "handshake invalid at startup; exiting for re-arm"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log());
    std::filesystem::remove(state());
    ASSERT_TRUE(util::write_file(dir() / "config.json", c.config));
    if (c.state) watch(static_cast<uint32_t>(::getpid()), 0);
    auto& g = start({probe_program(), "--qav-guardian", state().string(), log().string()});
    auto end = g.wait(30s);
    EXPECT_EQ(end.exit_code, 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << c.detail;
    EXPECT_EQ(ev[0].event, "tamper");
    EXPECT_EQ(ev[0].detail, c.detail);
  }
}

TEST_F(GuardianProcess, RacingWritesOfBothSidesAlwaysVerifyAndKeepTheExpectedExit) {
  constexpr int kWrites = 1000;
  const auto self = static_cast<uint32_t>(::getpid());
  watch(self, 0);
  auto& racer = start({probe_program(), "--race", state().string(), "K", std::to_string(kWrites)});
  bool expected = false;
  for (int i = 0; i < kWrites; ++i) {
    if (i < kWrites / 2) {
      // A new start of the application hands itself to the watch.
      auto after = guardian::update_state(state(), "K", [&](const guardian::StateRead& cur) {
        guardian::GuardianState next = cur ? *cur : guardian::GuardianState{};
        next.pid = self;
        next.expect_exit = false;
        return std::optional<guardian::GuardianState>(next);
      });
      ASSERT_TRUE(after) << i << " " << guardian::to_text(after.error());
    } else {
      guardian::expect_exit(dir(), "K");
      expected = true;
    }
    auto s = guardian::load_state_verified(state(), "K");
    ASSERT_TRUE(s) << i << " " << guardian::to_text(s.error());
    if (expected) {
      ASSERT_TRUE(s->expect_exit) << i;
    }
  }
  auto end = racer.wait(60s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  auto s = guardian::load_state_verified(state(), "K");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->expect_exit);
  EXPECT_EQ(s->guardian_pid, static_cast<uint32_t>(racer.pid()));
}

}  // namespace
