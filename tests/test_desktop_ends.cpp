// How the desktop program ends, and what ends with it: the real program in its UI test mode (the
// desktop start-up with the recording shell), each test in its own temporary home, run and data
// folders. The guardian after a slow quit and after a kill -9; the worker process after its
// host's end. Whatever the program started (its guardian, a relaunch, its worker) is found by
// the test's folder in its environment and ended by its pid.
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "guardian/event_log.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "security/signature.hpp"
#include "support/process.hpp"
#include "support/update_keys.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::BackgroundProcess;
namespace fs = std::filesystem;

namespace {

// Files under /proc of a process that ends meanwhile fail to read: they read as empty.
std::string de_read(const fs::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The live processes (other than this one) whose environment or command line holds `marker`.
std::vector<pid_t> de_processes_with(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || !guardian::pid_alive(static_cast<uint32_t>(pid))) continue;
    if (de_read(e.path() / "environ").find(marker) != std::string::npos ||
        de_read(e.path() / "cmdline").find(marker) != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

bool de_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Starting the program takes a second as it ships; a sanitizer build, several at once on a
// loaded machine, many more.
constexpr std::chrono::milliseconds kStartLimit = qav_test::kSanitized ? 180s : 60s;

class DesktopEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"data", "home", "run"}) fs::create_directories(root.path() / d);
    fs::permissions(root.path() / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    apps_.clear();
    // What the program started ends with the test: its guardians, relaunches and workers.
    for (int round = 0; round < 3; ++round)
      for (pid_t pid : de_processes_with(root.path().string())) ::kill(pid, SIGKILL);
  }

  fs::path data() const { return root.path() / "data"; }
  std::string key() const { return guardian::load_client_key(data()).value_or(""); }
  guardian::StateRead state() const { return guardian::load_state_verified(data() / "guardian.json", key()); }
  std::vector<guardian::GuardianEvent> events() const {
    std::vector<guardian::GuardianEvent> out;
    std::istringstream in(de_read(data() / "guardian.log"));
    for (std::string line; std::getline(in, line);)
      if (auto e = guardian::parse_event(line)) out.push_back(*e);
    return out;
  }

  // Starts the program in the UI test mode and waits until it serves; none when this build has
  // no such mode.
  BackgroundProcess* start(const std::vector<std::pair<const char*, std::optional<std::string>>>& extra = {}) {
    std::vector<std::unique_ptr<qav_test::ScopedEnv>> env;
    auto set = [&](const char* k, std::optional<std::string> v) {
      env.push_back(std::make_unique<qav_test::ScopedEnv>(k, std::move(v)));
    };
    set("QAV_DATA_DIR", data().string());
    set("HOME", (root.path() / "home").string());
    set("XDG_CONFIG_HOME", (root.path() / "home" / "config").string());
    set("XDG_RUNTIME_DIR", (root.path() / "run").string());
    set("QAV_HEADLESS", "1");
    // A relaunch by the guardian (the plain desktop) finds no display to open a window on.
    set("DISPLAY", std::nullopt);
    set("WAYLAND_DISPLAY", std::nullopt);
    set("QAV_GUARDIAN", std::nullopt);
    set("QAV_WORKER_TOKEN", std::nullopt);
    set("QAV_FAKE_UPDATE_URL", std::nullopt);
    for (const auto& [k, v] : extra) set(k, v);
    apps_.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{QAV_BINARY, "--qav-ui-test"}));
    BackgroundProcess* app = apps_.back().get();
    const bool ready = de_eventually(
        [&] {
          const std::string& out = app->output_so_far();
          const auto at = out.find("QAV_UI_READY ");
          return (at != std::string::npos && out.find('\n', at) != std::string::npos) ||
                 !testsupport::process_alive(app->pid());
        },
        kStartLimit);
    if (!ready || app->output_so_far().find("QAV_UI_READY ") == std::string::npos) return nullptr;
    const std::string& out = app->output_so_far();
    const auto at = out.find("QAV_UI_READY ") + 13;
    auto j = Json::parse(out.substr(at, out.find('\n', at) - at), nullptr, false);
    base_ = "http://127.0.0.1:" + std::to_string(j.value("port", 0));
    token_ = j.value("token", "");
    return app;
  }

  // Calls a window command over the UI test mode's loopback bridge; does not wait for an answer
  // longer than `timeout`.
  void invoke(const std::string& cmd, std::chrono::milliseconds timeout = 10s) {
    (void)testsupport::run_process({"curl", "-s", "-m", std::to_string(timeout.count() / 1000), "-H",
                                    "x-qav-token: " + token_, "-H", "content-type: application/json", "--data",
                                    Json{{"cmd", cmd}, {"args", Json::object()}}.dump(), base_ + "/__qav/invoke"},
                                   {}, timeout + 5s);
  }

  // The command lines of the processes the program left, for a failure's message.
  std::string leftovers() const {
    std::string out;
    for (pid_t pid : de_processes_with(root.path().string())) {
      std::string cmd = de_read("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      out += std::to_string(pid) + ": " + cmd + "\n";
    }
    return out;
  }

  // The guardian that watches `pid`, once one has taken the watch; 0 when none did in time.
  uint32_t guardian_of(uint32_t pid) {
    uint32_t g = 0;
    de_eventually(
        [&] {
          auto s = state();
          g = s && s->pid == pid && guardian::pid_alive(s->guardian_pid) ? s->guardian_pid : 0;
          return g != 0;
        },
        30s);
    return g;
  }

  qav_test::TempDir root;
  std::vector<std::unique_ptr<BackgroundProcess>> apps_;
  std::string base_, token_;
};

// How many bytes this machine hashes in `secs` seconds (the signature check of a staged archive
// reads and hashes it whole), as a whole number of MiB.
uint64_t de_bytes_hashed_in(double secs) {
  const std::string block(64u << 20, '\0');
  security::Sha256Stream hash;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) hash.update(block);
  (void)hash.finish();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double per_sec = static_cast<double>(4 * block.size()) / std::max(took, 1e-3);
  return static_cast<uint64_t>(per_sec * secs) >> 20 << 20;
}

}  // namespace

// The guardian ends at an orderly quit, however long the quit lasts (a large staged archive is
// checked before it is installed): nothing arms again in the quitting program, and nothing is
// relaunched after it. A program killed with SIGKILL is relaunched.
TEST_F(DesktopEnds, GuardianLetsASlowQuitEndButRelaunchesAKilledProgram) {
  if (!testsupport::UpdateKeys::get().ok()) GTEST_SKIP() << "no openssl command";
  if (qav_test::find_program("curl").empty()) GTEST_SKIP() << "no curl command";
  const std::vector<std::pair<const char*, std::optional<std::string>>> guarded = {
      {"QAV_GUARDIAN", ""}, {"QAV_UI_TEST_UPDATE_KEY", testsupport::UpdateKeys::get().public_key()}};
  // No worker: the quit is the program's alone. The settings as the program writes them, so that
  // it reads them as they stand.
  {
    config::Config c;
    c.agent_worker_enabled = false;
    c.save(data());
  }
  BackgroundProcess* app = start(guarded);
  if (!app) GTEST_SKIP() << "this build has no UI test mode";
  const auto first = static_cast<uint32_t>(app->pid());
  const uint32_t watcher = guardian_of(first);
  ASSERT_NE(watcher, 0u) << "no guardian took the watch";

  // Staged: an archive whose check lasts well past a guardian pass (2 s) and a watchdog tick
  // (5 s) on this machine. Sparse, so it costs no disk; its signature is no signature, so the
  // quit installs nothing.
  const fs::path up = data() / "upgrade";
  fs::create_directories(up);
  const std::string name = "QAV_99.0.0_linux-x64.tar.gz";
  { std::ofstream(up / name); }
  fs::resize_file(up / name, std::clamp<uint64_t>(de_bytes_hashed_in(15), uint64_t{4} << 30, uint64_t{64} << 30));
  std::ofstream(up / (name + ".sig")) << std::string(64, 's');
  std::ofstream(up / "state.json") << Json{{"file", name}, {"state", "downloaded"}, {"version", "99.0.0"}}.dump();

  // The window's quit: it answers, and the program ends once the staged archive is dealt with.
  invoke("quit_app");
  ASSERT_TRUE(de_eventually([&] { return !guardian::pid_alive(watcher); }, 20s)) << "the guardian outlived the quit";
  const auto guardian_gone = std::chrono::steady_clock::now();
  auto end = app->wait(300s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  const auto quit_after_guardian = std::chrono::steady_clock::now() - guardian_gone;
  RecordProperty("quit_after_guardian_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quit_after_guardian).count()));
  // Longer than a watchdog tick after the guardian's end, or the case shows nothing.
  EXPECT_GT(quit_after_guardian, 6s) << "the quit was too quick to show a late arm";

  // Two guardian passes later: no guardian, no relaunch (which would have taken the log into its
  // audit records), the exit still expected.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(leftovers(), "");
  for (const auto& e : events()) EXPECT_NE(e.event, "restart") << e.detail;
  EXPECT_EQ(de_read(data() / "audit.json").find("guardian.restart"), std::string::npos);
  auto s = state();
  ASSERT_TRUE(s) << guardian::to_text(s.error());
  EXPECT_EQ(s->pid, first);
  EXPECT_TRUE(s->expect_exit);
  EXPECT_FALSE(guardian::pid_alive(s->guardian_pid)) << s->guardian_pid;

  // Killed: relaunched within about a pass, and the event names both processes.
  app = start(guarded);
  ASSERT_NE(app, nullptr);
  const auto second = static_cast<uint32_t>(app->pid());
  ASSERT_NE(guardian_of(second), 0u) << "no guardian took the watch";
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  (void)app->wait(10s);
  ASSERT_TRUE(de_eventually(
      [&] {
        for (const auto& e : events())
          if (e.event == "restart") return true;
        return false;
      },
      20s))
      << "no relaunch";
  const auto relaunched = state();
  ASSERT_TRUE(relaunched);
  EXPECT_NE(relaunched->pid, second);
  bool named = false;
  for (const auto& e : events())
    named = named || e.detail == "main pid " + std::to_string(second) + " died; relaunched as " +
                                     std::to_string(relaunched->pid);
  EXPECT_TRUE(named);
}

// The worker ends with the program that started it, whichever way that ends: soon after the
// host's end, not at its own half-minute look at the host's process id.
TEST_F(DesktopEnds, TheWorkerEndsWithItsHost) {
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"killed", SIGKILL}, {"quit", SIGTERM}};
  const auto limit = 15s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    BackgroundProcess* app = start();
    if (!app) GTEST_SKIP() << "this build has no UI test mode";
    pid_t worker = 0;
    ASSERT_TRUE(de_eventually([&] { return (worker = testsupport::worker_of(app->pid())) != 0; }, kStartLimit))
        << "no worker started";
    // Serving: it has written its ready line and put its output on the null device.
    ASSERT_TRUE(de_eventually(
        [&] {
          std::error_code ec;
          return fs::read_symlink("/proc/" + std::to_string(worker) + "/fd/1", ec) == "/dev/null";
        },
        kStartLimit));
    ASSERT_EQ(::kill(app->pid(), c.signal), 0);
    auto end = app->wait(60s);
    EXPECT_FALSE(end.timed_out);
    const auto host_gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(de_eventually([&] { return !guardian::pid_alive(static_cast<uint32_t>(worker)); }, limit))
        << "the worker outlived its host";
    RecordProperty(std::string(c.name) + "_worker_end_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - host_gone)
                                        .count()));
    if (guardian::pid_alive(static_cast<uint32_t>(worker))) ::kill(worker, SIGKILL);
    apps_.clear();
  }
}
