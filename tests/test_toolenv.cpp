#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "test_support.hpp"
#include "toolenv/toolenv.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;
using toolenv::ShellChoice;

namespace {

// A PATH made of one folder holding empty files of the given names (execute permission plays
// no part in the search).
struct FakePath {
  qav_test::TempDir dir;
  std::optional<qav_test::ScopedEnv> path;
  explicit FakePath(std::initializer_list<const char*> names) {
    for (const char* n : names) (void)util::write_file(dir.path() / n, "");
    path.emplace("PATH", dir.path().string());
  }
};

bool same(const Result<ShellChoice>& r, const std::string& program, const std::vector<std::string>& args) {
  return r && r->program == program && r->args == args;
}

}  // namespace

TEST(Toolenv, ConfiguredShellsByBaseName) {
  FakePath path({"bash"});
  const std::vector<std::string> ps = {"-NoProfile", "-NonInteractive", "-Command"};
  EXPECT_TRUE(same(toolenv::resolve_shell("zsh"), "zsh", {"-c"}));
  EXPECT_TRUE(same(toolenv::resolve_shell("/opt/homebrew/bin/fish"), "/opt/homebrew/bin/fish", {"-c"}));
  EXPECT_TRUE(same(toolenv::resolve_shell("  pwsh \t"), "pwsh", ps));
  EXPECT_TRUE(same(toolenv::resolve_shell("C:\\Windows\\System32\\cmd"), "C:\\Windows\\System32\\cmd", {"/C"}));
  EXPECT_TRUE(same(toolenv::resolve_shell("dash"), "dash", {"-c"}));
  for (const char* unknown : {"tcsh", "bash.exe", " Bash "}) {
    auto r = toolenv::resolve_shell(unknown);
    ASSERT_FALSE(r) << unknown;
    EXPECT_EQ(r.error(), fmt::format("shell `{}` not found", unknown));
  }
}

TEST(Toolenv, AutomaticShellFromShellVariableThenPath) {
  {
    FakePath path({"bash", "sh"});
    qav_test::ScopedEnv shell("SHELL", "/bin/zsh");
    EXPECT_TRUE(same(toolenv::resolve_shell(""), "/bin/zsh", {"-c"}));
    EXPECT_TRUE(same(toolenv::resolve_shell(" "), "/bin/zsh", {"-c"}));
  }
  {
    FakePath path({"sh", "bash"});
    qav_test::ScopedEnv shell("SHELL", "/usr/local/bin/nu");
    EXPECT_TRUE(same(toolenv::resolve_shell(""), "bash", {"-c"}));
  }
  {
    FakePath path({"sh"});
    qav_test::ScopedEnv shell("SHELL", std::nullopt);
    EXPECT_TRUE(same(toolenv::resolve_shell(""), "sh", {"-c"}));
  }
  {
    FakePath path({"fish"});
    qav_test::ScopedEnv shell("SHELL", std::nullopt);
    auto r = toolenv::resolve_shell("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no shell found");
  }
}

TEST(Toolenv, AvailableShells) {
  struct Case {
    std::optional<std::string> shell;
    std::initializer_list<const char*> on_path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/bin/zsh", {"bash", "zsh", "fish", "sh"}, {"/bin/zsh", "bash", "fish"}},
      {std::nullopt, {"sh"}, {"sh"}},
      {std::nullopt, {"sh", "fish"}, {"fish"}},  // "fish" ends in "sh"
      {"/opt/nu", {"zsh"}, {"/opt/nu", "zsh"}},
  };
  for (const auto& c : cases) {
    FakePath path(c.on_path);
    qav_test::ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(toolenv::available_shells(), c.want) << c.shell.value_or("(unset)");
  }
}

TEST(Toolenv, FindInPathWantsARegularFile) {
  qav_test::TempDir a, b;
  ASSERT_TRUE(util::write_file(b.path() / "tool", ""));
  fs::create_directory(a.path() / "dir-tool");
  qav_test::ScopedEnv path("PATH", a.path().string() + ":" + b.path().string());
  EXPECT_TRUE(toolenv::find_in_path("tool"));
  EXPECT_FALSE(toolenv::find_in_path("dir-tool"));
  EXPECT_FALSE(toolenv::find_in_path("absent"));
  fs::create_symlink(b.path() / "tool", a.path() / "linked");
  EXPECT_TRUE(toolenv::find_in_path("linked"));
}

TEST(Toolenv, EnsureInitMakesFoldersAndKeepsAnExistingVenv) {
  qav_test::TempDir data;
  const fs::path python = data.path() / "toolhomes/pyvenv/bin/python";
  fs::create_directories(python.parent_path());
  ASSERT_TRUE(util::write_file(python, ""));
  toolenv::ensure_init(data.path());
  EXPECT_TRUE(fs::is_directory(data.path() / "toolhomes/node_modules"));
  EXPECT_TRUE(fs::is_directory(data.path() / "toolhomes/jobs"));
  EXPECT_FALSE(fs::exists(data.path() / "toolhomes/pyvenv/pyvenv.cfg"));  // no venv command ran
  EXPECT_EQ(toolenv::venv_python(data.path()), python);
  EXPECT_EQ(toolenv::pyvenv_dir(data.path()), data.path() / "toolhomes/pyvenv");
}

TEST(Toolenv, EnsureInitCreatesARealVirtualEnvironment) {
  if (!toolenv::find_in_path("python3")) GTEST_SKIP() << "python3 is not installed";
  qav_test::TempDir data;
  EXPECT_EQ(toolenv::venv_python(data.path()), std::nullopt);
  toolenv::ensure_init(data.path());
  auto python = toolenv::venv_python(data.path());
  ASSERT_TRUE(python);
  EXPECT_TRUE(fs::exists(data.path() / "toolhomes/pyvenv/pyvenv.cfg"));
}

// The program's end stops a venv command midway: the command ends with it, and the next start
// removes the half-made environment and makes it again instead of taking it for made.
TEST(Toolenv, AStoppedVenvCommandEndsAndIsMadeAgainNextTime) {
  qav_test::TempDir data, bin;
  const fs::path started = bin.path() / "started", slow = bin.path() / "slow";
  // Lays the interpreter link down first, as the real command does; slow, it then takes its time.
  ASSERT_TRUE(util::write_file(bin.path() / "python3", "#!/bin/sh\nmkdir -p \"$3/bin\" && : > \"$3/bin/python\"\n"
                                                           "if [ -e '" + slow.string() + "' ]; then : > \"$3/half\"; : > '" +
                                                           started.string() + "'; exec sleep 30; fi\n: > \"$3/made\"\n"));
  fs::permissions(bin.path() / "python3", fs::perms::owner_all);
  ASSERT_TRUE(util::write_file(slow, ""));
  qav_test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  std::stop_source stop;
  std::thread stopper([&] {
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  toolenv::ensure_init(data.path(), stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // not the command's 30 s
  const fs::path venv = toolenv::pyvenv_dir(data.path());
  EXPECT_TRUE(fs::exists(venv / "half"));

  fs::remove(slow);
  toolenv::ensure_init(data.path());
  EXPECT_FALSE(fs::exists(venv / "half"));
  EXPECT_TRUE(fs::exists(venv / "made"));
  EXPECT_EQ(toolenv::venv_python(data.path()), venv / "bin/python");
  EXPECT_FALSE(fs::exists(data.path() / "toolhomes/pyvenv.making"));
}

// Making the environment installs pip, which runs other programs (rustc, to name itself): what
// they create under the home stays out of the user's, while what is there can be read.
TEST(Toolenv, TheVenvCommandLeavesNothingInTheHome) {
  qav_test::TempDir data, bin, home;
  ASSERT_TRUE(util::write_file(home.path() / ".pip-index", "local\n"));
  ASSERT_TRUE(util::write_file(bin.path() / "python3",
                               "#!/bin/sh\nmkdir -p \"$3/bin\" && cp \"$HOME/.pip-index\" \"$3/bin/python\" && "
                               "mkdir -p \"$HOME/.rustup\" && : > \"$HOME/.rustup/settings.toml\"\n"));
  fs::permissions(bin.path() / "python3", fs::perms::owner_all);
  qav_test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  qav_test::ScopedEnv home_env("HOME", home.path().string());
  toolenv::ensure_init(data.path());
  EXPECT_EQ(util::read_file(data.path() / "toolhomes/pyvenv/bin/python"), "local\n");
  EXPECT_FALSE(fs::exists(home.path() / ".rustup"));
}

