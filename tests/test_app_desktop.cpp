// The desktop's parts that need no display: the staged update's once-only install and the exit
// gate, the start-at-login entry and the single-instance hand-over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/quit_gate.hpp"
#include "app/version.hpp"
#include "platform/autostart.hpp"
#include "platform/single_instance.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

TEST(DesktopQuit, StagedUpdateInstallsOnceAndASecondCallerWaitsForIt) {
  std::atomic<int> installs{0};
  std::atomic<bool> in_install{false};
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  app::StagedUpdate update([&] {
    in_install = true;
    finished.wait();
    ++installs;
    in_install = false;
    return std::string("installed");
  });
  std::thread quit_thread([&] { EXPECT_TRUE(update.apply_once()); });
  while (!in_install) std::this_thread::sleep_for(1ms);
  // The exit request arrives during the install: it waits, then finds it done.
  auto second = std::async(std::launch::async, [&] { return update.apply_once(); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  finish.set_value();
  EXPECT_FALSE(second.get());
  EXPECT_EQ(installs.load(), 1);
  quit_thread.join();
  EXPECT_TRUE(update.done());
}

TEST(DesktopQuit, ExitGateWaitsForTheInstallThenFlushesOnce) {
  std::atomic<bool> in_install{false}, installed{false};
  app::StagedUpdate update([&] {
    in_install = true;
    std::this_thread::sleep_for(300ms);
    installed = true;
    return std::string();
  });
  std::vector<std::string> steps;
  app::ExitGate gate([&] { steps.push_back(installed ? "flush-after-install" : "flush-during-install"); },
                     [&](int code) { steps.push_back("end " + std::to_string(code)); });
  std::thread installer([&] { update.apply_once(); });
  while (!in_install) std::this_thread::sleep_for(1ms);
  gate.exit(update, 0);
  installer.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"flush-after-install", "end 0"}));
  // Once the gate is through no install starts any more.
  EXPECT_FALSE(update.apply_once());
}

TEST(DesktopQuit, QuitThreadAndTheShellsExitInstallOnceAndEndAfterTheInstall) {
  // The quit thread (as the HTTP API's quit starts it) and the shell's exit request both reach
  // the staged update; the exit request arrives during the install. Both objects outlive the
  // test: the thread that comes second to the gate waits there for good.
  struct Parts {
    std::atomic<int> installs{0};
    std::atomic<bool> in_install{false}, installed{false};
    std::mutex mu;
    std::vector<std::string> steps;
    app::StagedUpdate update{[this] {
      in_install = true;
      std::this_thread::sleep_for(300ms);
      ++installs;
      installed = true;
      return std::string("更新完成");
    }};
    app::ExitGate gate{[this] {
                         std::lock_guard g(mu);
                         steps.push_back(installed ? "flush-after-install" : "flush-during-install");
                       },
                       [this](int code) {
                         std::lock_guard g(mu);
                         steps.push_back("end " + std::to_string(code));
                       }};
  };
  auto* p = new Parts;
  std::thread([p] { app::quit_thread_body(p->update, p->gate, 200ms); }).detach();
  while (!p->in_install) std::this_thread::sleep_for(1ms);
  std::thread([p] {
    p->update.apply_once();
    p->gate.exit(p->update, 0);
  }).detach();
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard g(p->mu);
      if (p->steps.size() >= 2 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(400ms);  // the quit thread's grace has passed: it must not end again
  std::lock_guard g(p->mu);
  EXPECT_EQ(p->steps, (std::vector<std::string>{"flush-after-install", "end 0"}));
  EXPECT_EQ(p->installs.load(), 1);
}

// The quit thread ends the process at the end of its grace only while the shell's loop still
// runs; once the loop has ended, its exit handler (which records and marks the exit) goes out.
TEST(DesktopQuit, QuitThreadForcesTheExitOnlyWhileTheLoopRuns) {
  struct Parts {
    std::mutex mu;
    std::vector<std::string> steps;
    app::StagedUpdate update{[] { return std::string(); }};
    app::ExitGate gate{[this] {
                         std::lock_guard g(mu);
                         steps.push_back("flush");
                       },
                       [this](int code) {
                         std::lock_guard g(mu);
                         steps.push_back("end " + std::to_string(code));
                       }};
    std::vector<std::string> seen() {
      std::lock_guard g(mu);
      return steps;
    }
  };
  auto wait_steps = [](Parts& p, size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (p.seen().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return p.seen();
  };
  // Objects outlive the test: a thread that waits at the gate waits there for good. They stay
  // reachable from here (the leak check would report them) and are never destroyed.
  static std::vector<std::shared_ptr<Parts>> outliving;
  // The loop never ends: the quit thread goes out after its grace.
  auto* hung = outliving.emplace_back(std::make_shared<Parts>()).get();
  std::thread([hung] { app::quit_thread_body(hung->update, hung->gate, 50ms); }).detach();
  EXPECT_EQ(wait_steps(*hung, 2), (std::vector<std::string>{"flush", "end 0"}));

  // The loop ends within the grace (long enough for this thread to get there on a loaded
  // machine); its handler is slow.
  auto* ended = outliving.emplace_back(std::make_shared<Parts>()).get();
  std::thread([ended] { app::quit_thread_body(ended->update, ended->gate, 2s); }).detach();
  ended->gate.loop_ended();
  std::this_thread::sleep_for(2500ms);  // the grace is over
  EXPECT_TRUE(ended->seen().empty());
  ended->gate.exit(ended->update, 0);
  EXPECT_EQ(ended->seen(), (std::vector<std::string>{"flush", "end 0"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended->seen().size(), 2u);
}

TEST(DesktopAutostart, EntryIsWrittenReadAndRemoved) {
  qav_test::TempDir dir;
  qav_test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  auto path = platform::autostart::entry_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir.path() / "autostart" / "qav.desktop");
  auto off = platform::autostart::is_enabled();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  ASSERT_TRUE(platform::autostart::enable(app::kIdentifier, "/opt/Q AV/bin/qav"));
  EXPECT_TRUE(*platform::autostart::is_enabled());
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/opt/Q AV/bin/qav\"\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // Docks match the window (its class is the identifier) to the entry by this line.
  EXPECT_NE(text.str().find("\nStartupWMClass=org.qav.app\n"), std::string::npos) << text.str();
  ASSERT_TRUE(platform::autostart::disable());
  EXPECT_FALSE(*platform::autostart::is_enabled());
  EXPECT_TRUE(platform::autostart::disable());  // already gone: no error
}

// The desktop's start brings the entry in line with the setting by its content, not only by its
// presence: an earlier version's entry (without StartupWMClass, by which docks match the window)
// is written anew; one that is already right is left as it is, not even rewritten.
TEST(DesktopAutostart, SyncWritesAnEarlierVersionsEntryAnewAndLeavesARightOneAlone) {
  qav_test::TempDir dir;
  qav_test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  const std::filesystem::path exe = "/opt/qav/bin/qav";
  const auto entry = dir.path() / "autostart" / "qav.desktop";
  const std::string current = platform::autostart::entry_text(exe, app::kIdentifier);
  std::string earlier = current;
  earlier.erase(earlier.find("StartupWMClass="), std::string("StartupWMClass=org.qav.app\n").size());
  ASSERT_EQ(earlier.find("StartupWMClass"), std::string::npos);
  auto text = [&] {
    std::ifstream in(entry, std::ios::binary);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  };
  auto stamp = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(entry.c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_sec);
  };
  auto write = [&](const std::string& t) {
    std::filesystem::create_directories(entry.parent_path());
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << t;
    // An hour old: a rewrite shows in the time as well as in the file's inode.
    const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
  };

  write(earlier);
  ASSERT_TRUE(platform::autostart::sync(true, app::kIdentifier, exe));
  EXPECT_EQ(text(), current);
  EXPECT_NE(text().find("\nStartupWMClass=org.qav.app\n"), std::string::npos);

  write(current);
  const auto before = stamp();
  ASSERT_TRUE(platform::autostart::sync(true, app::kIdentifier, exe));
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(text(), current);

  // An entry of another program path, or one the user hid, is this version's again.
  for (const std::string& other : {platform::autostart::entry_text("/usr/local/bin/qav", app::kIdentifier),
                                   current + "Hidden=true\n"}) {
    write(other);
    ASSERT_TRUE(platform::autostart::sync(true, app::kIdentifier, exe));
    EXPECT_EQ(text(), current);
  }

  // Off: an enabled entry goes; a hidden one is left as the user left it.
  ASSERT_TRUE(platform::autostart::sync(false, app::kIdentifier, exe));
  EXPECT_FALSE(std::filesystem::exists(entry));
  ASSERT_TRUE(platform::autostart::sync(false, app::kIdentifier, exe));
  write(current + "Hidden=true\n");
  const auto hidden = stamp();
  ASSERT_TRUE(platform::autostart::sync(false, app::kIdentifier, exe));
  EXPECT_EQ(stamp(), hidden);
}

TEST(DesktopAutostart, ExecQuotesTheCharactersThatNeedIt) {
  std::string t = platform::autostart::entry_text("/home/a\"b$c/qav", app::kIdentifier);
  // Exec quoting escapes " and $ with a backslash; the file's own escaping doubles it.
  EXPECT_NE(t.find("Exec=\"/home/a\\\\\"b\\\\$c/qav\"\n"), std::string::npos) << t;
}

TEST(DesktopAutostart, FallsBackToHomeConfig) {
  qav_test::TempDir dir;
  qav_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  qav_test::ScopedEnv home("HOME", dir.path().string());
  auto path = platform::autostart::entry_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / ".config" / "autostart" / "qav.desktop");
}

TEST(DesktopSingleInstance, LaterLaunchIsHandedToTheFirst) {
  qav_test::TempDir run;
  ::chmod(run.path().c_str(), 0700);
  qav_test::ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().string());
  std::atomic<int> told{0};
  const std::string key = (run.path() / "data").string();
  auto first = platform::SingleInstance::acquire(key, [&] { ++told; });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, platform::SingleInstance::Outcome::First);
  // A second open of the lock file is refused like another process's would be.
  auto second = platform::SingleInstance::acquire(key, [] {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, platform::SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(told.load(), 1);
  // Another data directory is another instance.
  auto other = platform::SingleInstance::acquire(key + "-other", [] {});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, platform::SingleInstance::Outcome::First);
  EXPECT_NE(platform::SingleInstance::stem(key), platform::SingleInstance::stem(key + "-other"));
}

}  // namespace
