// The update commands in the real program: qav in its UI test mode (the desktop start-up with the
// recording shell, commands over loopback), run from an install folder that scripts/package.sh
// made in a temporary folder, against a loopback feed that serves a signed release whose
// bin/qav is a stub recording its start. Every process is ended by its pid.
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/release_feed.hpp"
#include "support/process.hpp"
#include "support/update_keys.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::run_process;
namespace fs = std::filesystem;

namespace {

// Files under /proc of a process that ends meanwhile fail to read (ESRCH): they read as empty.
std::string uiu_read(const fs::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

class UpdateUi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::UpdateKeys::get().ok()) GTEST_SKIP() << "no openssl command";
    if (qav_test::find_program("curl").empty()) GTEST_SKIP() << "no curl command";
    const fs::path module = fs::path(QAV_BINARY).parent_path() / "libqav-desktop.so";
    std::vector<std::string> argv{"bash", std::string(QAV_SOURCE_DIR) + "/scripts/package.sh", "--out",
                                  (root.path() / "inst").string(), "--version", "0.6.22", "--binary", QAV_BINARY};
    if (fs::exists(module)) {
      argv.push_back("--module");
      argv.push_back(module.string());
    }
    ASSERT_EQ(run_process(argv, {}, 60s).exit_code, 0);
    // The release: its program records each start with the process it replaces.
    {
      std::ofstream(root.path() / "stub") << "#!/bin/sh\necho \"new ${QAV_RESTART_OF:-}\" >> '"
                                          << starts().string() << "'\n";
    }
    fs::permissions(root.path() / "stub", fs::perms::owner_all);
    auto pkg = run_process({"bash", std::string(QAV_SOURCE_DIR) + "/scripts/package.sh", "--out",
                            (root.path() / "pkg").string(), "--version", "99.0.0", "--binary",
                            (root.path() / "stub").string(), "--key",
                            testsupport::UpdateKeys::get().key_path().string()},
                           {}, 60s);
    ASSERT_EQ(pkg.exit_code, 0) << pkg.err;
    fs::create_directories(root.path() / "data");
    // No worker process: nothing of the program outlives the process the test ends.
    write_config(false);
    fs::create_directories(root.path() / "home");
    fs::create_directories(root.path() / "run");
    fs::permissions(root.path() / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    events_.reset();
    app_.reset();
    // What the program started (its tool environment's set-up) ends with the test: the
    // processes noted while it ran, and any that still run from its temporary folders.
    for (int pid : spawned_) ::kill(pid, SIGKILL);
    for (int pid : running_from_root()) ::kill(pid, SIGKILL);
  }

  // The processes whose command line or environment names the test's temporary folder (a worker
  // runs as "/proc/self/exe", on the data folder there).
  std::vector<int> running_from_root() const { return processes_naming(root.path().string()); }
  std::vector<int> processes_naming(const std::string& text) const {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      if (uiu_read(e.path() / "cmdline").find(text) != std::string::npos ||
          uiu_read(e.path() / "environ").find(text) != std::string::npos)
        out.push_back(pid);
    }
    return out;
  }

  // Notes the processes the program has started so far (children of children included).
  void note_descendants() {
    std::vector<int> found{app_->pid()};
    for (size_t i = 0; i < found.size(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = uiu_read(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        const int pid = std::stoi(name);
        if (ppid == found[i] && std::find(found.begin(), found.end(), pid) == found.end()) found.push_back(pid);
      }
    }
    spawned_.insert(spawned_.end(), found.begin() + 1, found.end());
  }

  // The settings as the program writes them (a file it reads as it stands), its worker on or off.
  void write_config(bool worker) {
    config::Config c;
    c.agent_worker_enabled = worker;
    c.save(root.path() / "data");
  }

  fs::path starts() const { return root.path() / "starts.log"; }
  fs::path archive() const { return root.path() / "pkg" / "QAV_99.0.0_linux-x64.tar.gz"; }
  fs::path install() const { return root.path() / "inst" / "QAV"; }
  std::string marker_version(const fs::path& dir) {
    auto j = Json::parse(uiu_read(dir / "qav-bundle.json"), nullptr, false);
    return j.is_object() ? j.value("version", "") : "";
  }

  // Starts the installed program in the UI test mode; false when this build has none. With
  // `hold_worker`, its worker starts wait until an install has replaced its program file.
  bool start(const std::string& feed, bool hold_worker = false) {
    std::vector<std::unique_ptr<qav_test::ScopedEnv>> env;
    auto set = [&](const char* k, std::optional<std::string> v) {
      env.push_back(std::make_unique<qav_test::ScopedEnv>(k, std::move(v)));
    };
    set("QAV_DATA_DIR", (root.path() / "data").string());
    set("HOME", (root.path() / "home").string());
    set("XDG_CONFIG_HOME", (root.path() / "home" / "config").string());
    set("XDG_RUNTIME_DIR", (root.path() / "run").string());
    set("QAV_HEADLESS", "1");
    set("QAV_GUARDIAN", std::nullopt);
    set("QAV_WORKER_TOKEN", std::nullopt);
    set("QAV_FAKE_UPDATE_URL", feed.empty() ? std::nullopt : std::optional<std::string>(feed));
    set("QAV_UI_TEST_UPDATE_KEY", testsupport::UpdateKeys::get().public_key());
    set("QAV_UI_TEST_HOLD_WORKER", hold_worker ? std::optional<std::string>("1") : std::nullopt);
    app_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{(install() / "bin" / "qav").string(), "--qav-ui-test"});
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string out;
    while (std::chrono::steady_clock::now() < until) {
      out = app_->output_so_far();
      if (auto at = out.find("QAV_UI_READY "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        auto ready = Json::parse(out.substr(at + 13, out.find('\n', at) - at - 13), nullptr, false);
        base_ = "http://127.0.0.1:" + std::to_string(ready.value("port", 0));
        token_ = ready.value("token", "");
        events_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
            "curl", "-sN", "-H", "x-qav-token: " + token_, base_ + "/__qav/events"});
        return wait_for([&] { return events_->output_so_far().find("ready") != std::string::npos; }, 20s);
      }
      if (!testsupport::process_alive(app_->pid())) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // POST /__qav/invoke: the response body as sent.
  std::string invoke(const std::string& cmd, std::chrono::milliseconds timeout = 60s) {
    auto r = run_process({"curl", "-s", "-H", "x-qav-token: " + token_, "-H", "content-type: application/json",
                          "--data", Json{{"cmd", cmd}, {"args", Json::object()}}.dump(), base_ + "/__qav/invoke"},
                         {}, timeout);
    return r.out;
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  size_t audit_count(const std::string& action) {
    auto j = Json::parse(uiu_read(root.path() / "data" / "audit.json"), nullptr, false);
    size_t n = 0;
    if (j.is_array())
      for (const auto& e : j) n += e.value("action", "") == action;
    return n;
  }

  qav_test::TempDir root;
  std::unique_ptr<BackgroundProcess> app_, events_;
  std::string base_, token_;
  std::vector<int> spawned_;
};

// Serves release 99.0.0 (`extra` added to its latest.json) with its archive and signature; the
// feed's base address.
std::string serve_release(fakes::ReleaseFeed& feed, const std::string& archive_bytes, const std::string& signature,
                          Json extra = Json::object()) {
  std::string base = feed.url("");
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string archive = "/dl/QAV_99.0.0_linux-x64.tar.gz";
  extra["version"] = "99.0.0";
  extra["assets"] = {{"linux-x64", base + archive}};
  feed.set_text("/latest.json", 200, extra.dump());
  feed.set_text(archive, 200, archive_bytes);
  feed.set_text(archive + ".sig", 200, signature);
  return base;
}

}  // namespace

TEST_F(UpdateUi, CheckDownloadAndApplyRestartIntoTheInstalledProgram) {
  fakes::ReleaseFeed feed;
  const std::string archive_bytes = uiu_read(archive());
  const std::string signature = uiu_read(fs::path(archive()).concat(".sig"));
  const std::string base = serve_release(feed, archive_bytes, signature, {{"notes", "n"}, {"url", "https://r.example"}});
  // The worker on, its start held until the install has replaced the program file: the apply's
  // restart is the only start of the new release.
  write_config(true);
  if (!start(base + "/latest.json", true)) GTEST_SKIP() << "this build has no UI test mode";
  ASSERT_TRUE(wait_for([&] { return app_->output_so_far().find("QAV_UI_WORKER_HELD") != std::string::npos; }, 60s));

  // Six members, in this order.
  EXPECT_EQ(invoke("check_updates"),
            R"({"ok":true,"value":{"current":"0.6.22","latest":"99.0.0","has_update":true,"notes":"n",)"
            R"("url":"https://r.example","downloaded":false}})");

  // The download emits "update-state" (the start-up task may be fetching the same release).
  Json got;
  ASSERT_TRUE(wait_for(
      [&] {
        got = Json::parse(invoke("update_download"), nullptr, false);
        return got.value("ok", false);
      },
      30s))
      << got;
  EXPECT_EQ(got["value"]["state"], "downloaded");
  EXPECT_TRUE(wait_for([&] { return events_->output_so_far().find("\"update-state\"") != std::string::npos; }, 10s));
  EXPECT_NE(invoke("check_updates").find(R"("downloaded":true)"), std::string::npos);

  // The apply never answers: the program emits "update-applied", ends, and its successor (the
  // installed stub) starts once, told which process it replaces.
  const int pid = app_->pid();
  note_descendants();
  std::thread apply([&] { (void)invoke("update_apply", 30s); });
  EXPECT_EQ(app_->wait(30s).exit_code, 0);
  apply.join();
  const std::string events = events_->output_so_far();
  const auto applied = events.find("\"update-applied\"");
  ASSERT_NE(applied, std::string::npos) << events;
  EXPECT_NE(events.find(R"({"msg":"更新完成"})", applied), std::string::npos) << events;
  ASSERT_TRUE(wait_for([&] { return !uiu_read(starts()).empty(); }, 15s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(uiu_read(starts()), "new " + std::to_string(pid) + "\n");
  EXPECT_EQ(marker_version(install()), "99.0.0");
  EXPECT_EQ(marker_version(root.path() / "inst" / "QAV.old"), "0.6.22");
  EXPECT_EQ(audit_count("app.update.apply"), 1u);
  EXPECT_EQ(audit_count("store.set_aside"), 0u);
}

TEST_F(UpdateUi, InterruptAndWindowQuitRacingApplyOnce) {
  // Staged before the start, as an earlier download leaves it.
  const fs::path up = root.path() / "data" / "upgrade";
  fs::create_directories(up);
  fs::copy_file(archive(), up / archive().filename());
  fs::copy_file(fs::path(archive()).concat(".sig"), fs::path(up / archive().filename()).concat(".sig"));
  std::ofstream(up / "state.json") << Json{{"file", archive().filename().string()}, {"state", "downloaded"},
                                           {"version", "99.0.0"}}
                                          .dump();
  // The worker on, its first start held from its decision until an install has replaced the
  // program file: the quits come in between.
  write_config(true);
  if (!start("", true)) GTEST_SKIP() << "this build has no UI test mode";
  ASSERT_TRUE(wait_for([&] { return app_->output_so_far().find("QAV_UI_WORKER_HELD") != std::string::npos; }, 60s));

  note_descendants();
  std::thread quit([&] { (void)invoke("quit_app", 20s); });
  ASSERT_EQ(::kill(app_->pid(), SIGINT), 0);
  EXPECT_EQ(app_->wait(30s).exit_code, 0);
  quit.join();
  EXPECT_EQ(audit_count("app.update.apply"), 1u);
  EXPECT_EQ(marker_version(install()), "99.0.0");
  EXPECT_EQ(marker_version(root.path() / "inst" / "QAV.old"), "0.6.22");
  // A quit installs for the next start; it starts nothing, as a worker or otherwise (a start of
  // the installed program would run until it has written its line).
  EXPECT_TRUE(wait_for([&] { return processes_naming((install() / "bin" / "qav").string()).empty(); }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(starts())) << uiu_read(starts());
  EXPECT_EQ(audit_count("store.set_aside"), 0u);
}

// "Restart to update" of a program started from a terminal with an argument: the successor has the
// same arguments and no terminal, so it comes back in the same mode (here the UI test mode) on the
// same data folder, not as the terminal interface on that terminal.
TEST_F(UpdateUi, RestartFromATerminalKeepsTheModeAndLeavesTheTerminal) {
  // The release's program is this build's own, so that the successor runs for real.
  const fs::path module = fs::path(QAV_BINARY).parent_path() / "libqav-desktop.so";
  std::vector<std::string> argv{"bash", std::string(QAV_SOURCE_DIR) + "/scripts/package.sh", "--out",
                                (root.path() / "real").string(), "--version", "99.0.0", "--binary", QAV_BINARY,
                                "--key", testsupport::UpdateKeys::get().key_path().string()};
  if (fs::exists(module)) {
    argv.push_back("--module");
    argv.push_back(module.string());
  }
  auto pkg = run_process(argv, {}, 120s);
  ASSERT_EQ(pkg.exit_code, 0) << pkg.err;
  const fs::path real = root.path() / "real" / "QAV_99.0.0_linux-x64.tar.gz";
  const std::string archive_bytes = uiu_read(real);
  const std::string signature = uiu_read(fs::path(real).concat(".sig"));
  fakes::ReleaseFeed feed;
  const std::string base = serve_release(feed, archive_bytes, signature);

  // On a pseudo-terminal, as typed in one: no QAV_HEADLESS, the data folder as an argument.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const fs::path data = root.path() / "data";
  const std::vector<std::string> args{(install() / "bin" / "qav").string(), "--qav-ui-test", "--data-dir", data.string()};
  pid_t first = -1;
  {
    std::vector<std::unique_ptr<qav_test::ScopedEnv>> env;
    auto set = [&](const char* k, std::optional<std::string> v) {
      env.push_back(std::make_unique<qav_test::ScopedEnv>(k, std::move(v)));
    };
    set("QAV_DATA_DIR", std::nullopt);
    set("QAV_HEADLESS", std::nullopt);
    set("HOME", (root.path() / "home").string());
    set("XDG_CONFIG_HOME", (root.path() / "home" / "config").string());
    set("XDG_RUNTIME_DIR", (root.path() / "run").string());
    set("DISPLAY", std::nullopt);
    set("WAYLAND_DISPLAY", std::nullopt);
    set("QAV_GUARDIAN", std::nullopt);
    set("QAV_WORKER_TOKEN", std::nullopt);
    set("QAV_FAKE_UPDATE_URL", base + "/latest.json");
    set("QAV_UI_TEST_UPDATE_KEY", testsupport::UpdateKeys::get().public_key());
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    posix_spawn_file_actions_addopen(&fa, 0, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    std::vector<char*> cargv;
    for (const auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const int rc = ::posix_spawn(&first, cargv[0], &fa, &at, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ASSERT_EQ(rc, 0);
  }
  spawned_.push_back(first);
  ASSERT_EQ(::isatty(master), 1);
  std::string screen;  // what the programs wrote on the terminal
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      screen.append(buf, static_cast<size_t>(n));
    }
  };
  ASSERT_TRUE(wait_for(
      [&] {
        drain();
        const auto at = screen.find("QAV_UI_READY ");
        return at != std::string::npos && screen.find('\n', at) != std::string::npos;
      },
      60s))
      << screen;
  {
    const auto at = screen.find("QAV_UI_READY ");
    auto ready = Json::parse(screen.substr(at + 13, screen.find('\n', at) - at - 13), nullptr, false);
    base_ = "http://127.0.0.1:" + std::to_string(ready.value("port", 0));
    token_ = ready.value("token", "");
  }
  Json got;
  ASSERT_TRUE(wait_for(
      [&] {
        got = Json::parse(invoke("update_download"), nullptr, false);
        return got.value("ok", false);
      },
      60s))
      << got;

  std::thread apply([&] { (void)invoke("update_apply", 30s); });
  int status = 0;
  ASSERT_TRUE(wait_for([&] { drain(); return ::waitpid(first, &status, WNOHANG) == first; }, 60s));
  apply.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The successor: the installed program, started by the one that ended.
  auto cmdline_of = [](int pid) {
    std::vector<std::string> out;
    const std::string all = uiu_read("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  int next = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        drain();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
          const std::string name = e.path().filename().string();
          if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
          const int pid = std::stoi(name);
          const auto cmd = cmdline_of(pid);
          if (pid != first && !cmd.empty() && cmd[0] == args[0]) next = pid;
        }
        return next != 0;
      },
      30s))
      << "no successor";
  spawned_.push_back(next);
  EXPECT_EQ(cmdline_of(next), args);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(next) + "/fd/0", ec), "/dev/null");
  for (int fd : {1, 2}) EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(next) + "/fd/" + std::to_string(fd), ec), terminal) << fd;

  // It started as the desktop (its UI test mode) on the same data folder; nothing as the terminal.
  // In the log or still in its journal (one record per line), where a terminal run that only
  // started may leave it.
  auto starts_as = [&](const std::string& target) {
    auto is_start = [&](const Json& e) {
      return e.is_object() && e.value("action", "") == "app.start" && e.value("target", "") == target;
    };
    std::set<std::string> ids;
    auto j = Json::parse(uiu_read(data / "audit.json"), nullptr, false);
    if (j.is_array())
      for (const auto& e : j)
        if (is_start(e)) ids.insert(e.value("id", ""));
    std::istringstream journal(uiu_read(data / "audit.json.journal"));
    for (std::string line; std::getline(journal, line);)
      if (auto e = Json::parse(line, nullptr, false); is_start(e)) ids.insert(e.value("id", ""));
    return ids.size();
  };
  EXPECT_TRUE(wait_for([&] { drain(); return starts_as("QAV") == 2 || starts_as("tui") > 0; }, 60s));
  EXPECT_EQ(starts_as("QAV"), 2u);
  EXPECT_EQ(starts_as("tui"), 0u);
  EXPECT_EQ(marker_version(install()), "99.0.0");
  ::kill(next, SIGTERM);
  wait_for([&] { drain(); return !testsupport::process_alive(next); }, 30s);
  ::close(master);
}
