#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "shellbg/runner.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using util::json::Json;

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the background-jobs module: keeps adopted children and answers the duplicate
// check from a list of (session, command, id).
struct FakeJobs : shellbg::JobSink {
  struct Entry {
    std::optional<std::string> session;
    std::string command;
    std::string id;
  };
  std::mutex mu;
  std::vector<Entry> running;
  std::vector<std::pair<shellbg::JobStart, proc::Child>> adopted;

  std::optional<std::string> find_running(const std::optional<std::string>& session, std::string_view command) override {
    std::lock_guard lock(mu);
    for (const auto& e : running)
      if (e.session == session && e.command == command) return e.id;
    return std::nullopt;
  }
  std::string adopt(proc::Child child, shellbg::JobStart start) override {
    std::lock_guard lock(mu);
    adopted.emplace_back(std::move(start), std::move(child));
    return "sh" + std::to_string(adopted.size());
  }
};

// Reads a pipe to its end (with a generous bound for a stuck test).
std::string read_all(proc::Fd& fd) {
  std::string out;
  char buf[4096];
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Json run_ok(FakeJobs& jobs, shellbg::RunRequest req, const shellbg::Timings& t = {}, std::string_view shell = "bash") {
  auto r = shellbg::run(req, shell, jobs, {}, t);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Json();
}

shellbg::RunRequest cmd(std::string command) { return {.command = std::move(command)}; }

// A short wait no quick command outlasts, however loaded the machine.
shellbg::Timings long_wait() {
  shellbg::Timings t;
  t.short_wait = 120s;
  return t;
}

}  // namespace

TEST(ShellRunner, FinishedCommandsReturnTheirCodeAndOutput) {
  FakeJobs jobs;
  const auto t0 = Clock::now();
  EXPECT_EQ(run_ok(jobs, cmd("echo hi"), long_wait()), (Json{{"code", 0}, {"stderr", ""}, {"stdout", "hi\n"}}));
  EXPECT_LT(Clock::now() - t0, 60s);  // at its end, not the wait's

  struct Case {
    std::string command;
    Json code;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"kill -9 $$", nullptr, "", ""},
      {"printf '\\377ok\\n'", 0, "\uFFFDok\n", ""},
      {"cat", 0, "", ""},  // standard input is empty, not ours
      {"echo \"${QAV_WORKER_TOKEN-unset}\"", 0, "unset\n", ""},
  };
  qav_test::ScopedEnv token("QAV_WORKER_TOKEN", "secret");
  for (const auto& c : cases) {
    EXPECT_EQ(run_ok(jobs, cmd(c.command), long_wait()), (Json{{"code", c.code}, {"stderr", c.err}, {"stdout", c.out}})) << c.command;
  }
  EXPECT_TRUE(jobs.adopted.empty());
}

TEST(ShellRunner, WorkingDirectoryAndItsStartFailure) {
  FakeJobs jobs;
  qav_test::TempDir dir;
  auto here = run_ok(jobs, {.command = "pwd", .cwd = dir.path().string()}, long_wait());
  EXPECT_EQ(here["stdout"], dir.path().string() + "\n");
  auto missing = shellbg::run({.command = "pwd", .cwd = (dir.path() / "nope").string()}, "bash", jobs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to spawn command: No such file or directory");
}

TEST(ShellRunner, LongCommandMovesToABackgroundJobAfterTheShortWait) {
  FakeJobs jobs;
  shellbg::RunRequest req{.command = "sleep 3; echo done", .cwd = "/", .session_id = "s1"};
  const auto t0 = Clock::now();
  auto r = run_ok(jobs, req);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2900ms + 10s);
  EXPECT_EQ(r, (Json{{"job_id", "sh1"},
                     {"note", "Command was still running after 2000ms; it has been moved to background job sh1. The "
                              "result will be delivered to the session when it finishes — do not run this command "
                              "again."},
                     {"status", "background"}}));
  ASSERT_EQ(jobs.adopted.size(), 1u);
  auto& [start, child] = jobs.adopted[0];
  EXPECT_EQ(start.command, "sleep 3; echo done");  // the caller's text, not the shell's line
  EXPECT_EQ(start.cwd, "/");
  EXPECT_EQ(start.session_id, "s1");
  // The job gets the running child with its output unread.
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(read_all(child.out()), "done\n");
  auto st = child.wait_until(util::Deadline(30s));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code(), 0);
}

TEST(ShellRunner, OutputBeyondAPipeIsReadDuringTheShortWait) {
  FakeJobs jobs;
  // Finishes within the wait although it writes far more than a pipe holds.
  auto big = run_ok(jobs, cmd("head -c 3000000 /dev/zero | tr '\\0' a"), long_wait());
  EXPECT_EQ(big, (Json{{"code", 0}, {"stderr", ""}, {"stdout", std::string(60000, 'a') + "…"}}));
  EXPECT_TRUE(jobs.adopted.empty());

  // Still running at the end of the wait: the job gets what was read, kept up to the cap. The
  // wait is long enough for seq to have written everything on a loaded machine.
  shellbg::Timings t;
  t.short_wait = 5s;
  auto moved = run_ok(jobs, cmd("seq 1 20000; echo e >&2; exec sleep 30"), t);
  EXPECT_EQ(moved["status"], "background");
  ASSERT_EQ(jobs.adopted.size(), 1u);
  auto& [start, child] = jobs.adopted[0];
  EXPECT_TRUE(start.out.bytes.starts_with("1\n2\n3\n"));
  EXPECT_EQ(start.out.total, 108894u);  // all of seq's output was read
  EXPECT_TRUE(start.out.cut());
  EXPECT_EQ(start.err.bytes, "e\n");
  EXPECT_FALSE(child.reaped());
  EXPECT_TRUE(child.out());  // still open: the job reads on
}

TEST(ShellRunner, BackgroundFlagHandsOverAtOnce) {
  FakeJobs jobs;
  const auto t0 = Clock::now();
  auto r = run_ok(jobs, {.command = "sleep 300", .background = true}, long_wait());
  EXPECT_LT(Clock::now() - t0, 60s);  // neither the command's end nor the short wait
  EXPECT_EQ(r, (Json{{"job_id", "sh1"},
                     {"note", "Started in background as job sh1. The chat continues; the result will be delivered to "
                              "this session when the command finishes — do not run this command again."},
                     {"status", "background"}}));
  ASSERT_EQ(jobs.adopted.size(), 1u);
  EXPECT_FALSE(jobs.adopted[0].second.reaped());
}

TEST(ShellRunner, DuplicateOfARunningJobIsRefusedBeforeAnythingStarts) {
  FakeJobs jobs;
  qav_test::TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  const std::string command = "touch '" + marker + "'";
  jobs.running.push_back({"s1", command, "sh7"});
  auto refused = shellbg::run({.command = command, .session_id = "s1"}, "bash", jobs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("命令已在后台运行（job sh7）：`{}`。请等它结束，或发送「停止 sh7」取消它，不要重复执行同一命令。",
                                         command));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Another session, or no session, runs normally.
  EXPECT_TRUE(shellbg::run({.command = command, .session_id = "s2"}, "bash", jobs));
  EXPECT_TRUE(shellbg::run({.command = command}, "bash", jobs));

  // The quoted command is cut at 120 bytes.
  std::string long_cmd;
  for (int i = 0; i < 200; ++i) long_cmd += "中";
  jobs.running.push_back({std::nullopt, long_cmd, "sh8"});
  auto cut = shellbg::run({.command = long_cmd}, "bash", jobs);
  ASSERT_FALSE(cut);
  std::string first40;
  for (int i = 0; i < 40; ++i) first40 += "中";
  EXPECT_NE(cut.error().find("`" + first40 + "…`"), std::string::npos);
}

TEST(ShellRunner, WaitModeKillsTheWholeGroupAtTheLimit) {
  FakeJobs jobs;
  qav_test::TempDir dir;
  const auto pidfile = dir.path() / "pid";
  shellbg::Timings t;
  t.wait_limit = 1s;
  t.kill_grace = 300ms;
  const auto t0 = Clock::now();
  auto r = run_ok(jobs, {.command = "echo $$ > '" + pidfile.string() + "'; echo partial; sleep 60 & sleep 60", .wait = true}, t);
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_EQ(r, (Json{{"code", nullptr},
                     {"note", "wait=true but command exceeded 1s and was killed. If this is a long-running task (dev "
                              "server, watch loop, data pipeline), run again with `background: true` instead."},
                     {"status", "wait_killed"},
                     {"stderr", ""},
                     {"stdout", "partial\n"}}));
  auto pid = util::read_file(pidfile);
  ASSERT_TRUE(pid);
  const pid_t group = std::stoi(*pid);  // the shell leads its group
  EXPECT_TRUE(testsupport::group_gone(group)) << testsupport::group_members(group).size() << " left";
  EXPECT_TRUE(jobs.adopted.empty());
}

TEST(ShellRunner, WaitModeCompletesLargeOutputCutAtTheCap) {
  FakeJobs jobs;
  auto r = run_ok(jobs, {.command = "head -c 3000000 /dev/zero | tr '\\0' a; echo tail >&2", .wait = true});
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["stdout"], std::string(60000, 'a') + "…");
  EXPECT_EQ(r["stderr"], "tail\n");
  EXPECT_FALSE(r.contains("status"));
}

TEST(ShellRunner, ALeftOverBackgroundProcessDoesNotHangTheCall) {
  FakeJobs jobs;
  qav_test::TempDir dir;
  const auto pidfile = dir.path() / "pid";
  const std::string command = "(sleep 60 & echo $! > '" + pidfile.string() + "') ; echo hi";
  for (bool wait : {false, true}) {
    const auto t0 = Clock::now();
    auto r = run_ok(jobs, {.command = command, .wait = wait}, long_wait());
    EXPECT_LT(Clock::now() - t0, 15s);
    EXPECT_EQ(r["stdout"], "hi\n");
    EXPECT_EQ(r["code"], 0);
    auto pid = util::read_file(pidfile);
    ASSERT_TRUE(pid);
    ::kill(std::stoi(*pid), SIGKILL);  // ours to end
  }
  EXPECT_TRUE(jobs.adopted.empty());
}

TEST(ShellRunner, OutputTextsAreDecodedLossilyAndCutAtACharacterBoundary) {
  EXPECT_EQ(shellbg::output_text("plain"), "plain");
  EXPECT_EQ(shellbg::output_text("a\xff\xfe"), "a\uFFFD\uFFFD");
  std::string exact(60000, 'x');
  EXPECT_EQ(shellbg::output_text(exact), exact);
  EXPECT_EQ(shellbg::output_text(exact, true), exact + "…");
  std::string straddle = std::string(59999, 'x') + "中";  // the character would end at byte 60002
  EXPECT_EQ(shellbg::output_text(straddle), std::string(59999, 'x') + "…");
}

TEST(ShellRunner, BareAmpersandTable) {
  const std::pair<const char*, bool> cases[] = {
      {"a & b", true},           {"npm start &", true},      {"a && b", false},       {"cmd 2>&1", false},
      {"& ./tool.exe", false},   {"x; & y", false},          {"a &> log", false},     {"echo 'a & b'", false},
      {"'C:\\app.exe' & x", false}, {"echo \"x\" & y", true}, {"a |& b", false},      {"(& x)", false},
      {"a\n& b", false},         {"a\u3000& b", true},       {"", false},             {"a&&b & c", true},
  };
  for (const auto& [text, bare] : cases) EXPECT_EQ(shellbg::ps_bare_ampersand(text), bare) << text;
}

TEST(ShellRunner, ShellCommandsPerShell) {
  struct Case {
    std::string shell;
    std::string program;
    std::vector<std::string> args;
    bool ps;
  };
  const Case cases[] = {
      {"bash", "bash", {"-c", "ls"}, false},
      {"/usr/bin/zsh", "/usr/bin/zsh", {"-c", "ls"}, false},
      {"cmd", "cmd", {"/C", "ls"}, false},
      {"pwsh", "pwsh", {"-NoProfile", "-NonInteractive", "-Command", "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ls"}, true},
      {"/x/powershell", "/x/powershell",
       {"-NoProfile", "-NonInteractive", "-Command", "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; ls"}, true},
  };
  for (const auto& c : cases) {
    auto built = shellbg::shell_command(c.shell, "ls", std::string("/w"));
    EXPECT_EQ(built.program, c.program) << c.shell;
    EXPECT_EQ(built.args, c.args) << c.shell;
    EXPECT_EQ(built.cwd, std::filesystem::path("/w"));
    EXPECT_EQ(shellbg::shell_is_ps(c.shell), c.ps) << c.shell;
  }
  // An unknown configured shell falls back to the automatic choice.
  qav_test::ScopedEnv shell("SHELL", "/bin/zsh");
  auto fallback = shellbg::shell_command("tcsh", "ls", std::nullopt);
  EXPECT_EQ(fallback.program, "/bin/zsh");
  EXPECT_EQ(fallback.args, (std::vector<std::string>{"-c", "ls"}));
  EXPECT_FALSE(fallback.cwd);
  EXPECT_FALSE(shellbg::shell_is_ps("tcsh"));
}

TEST(ShellRunner, PowerShellWarningRidesOnResultsOnly) {
  // A stand-in "pwsh" on PATH that runs its command text with sh after the three leading words.
  qav_test::TempDir bin;
  const auto fake = bin.path() / "pwsh";
  ASSERT_TRUE(util::write_file(fake, "#!/bin/sh\nshift 3\nexec sh -c \"$1\"\n"));
  ::chmod(fake.c_str(), 0755);
  qav_test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  FakeJobs jobs;
  const std::string warning =
      "PowerShell 语义警告：命令含裸 `&`（后台 Job 操作符），前序命令的输出会丢失且退出码恒为 0。多条命令请用 `;` "
      "串联；需要 cmd 的 `&` 语义请用 cmd /c \"...\" 包裹。";
  EXPECT_EQ(warning.size(), 210u);

  // The prefix reaches the shell as part of the command text; sh just fails on its first word.
  auto bare = run_ok(jobs, cmd("true & echo x"), long_wait(), "pwsh");
  EXPECT_EQ(bare["warning"], warning);
  auto chained = run_ok(jobs, cmd("true ; echo x"), long_wait(), "pwsh");
  EXPECT_FALSE(chained.contains("warning"));

  auto refused = shellbg::run({.command = "a & b", .cwd = "/qav-no-such-dir"}, "pwsh", jobs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("PowerShell"), std::string::npos);
}

TEST(ShellRunner, StopEndsTheRunAndItsGroup) {
  FakeJobs jobs;
  qav_test::TempDir dir;
  const auto pidfile = dir.path() / "pid";
  for (bool wait : {true, false}) {
    std::filesystem::remove(pidfile);
    std::stop_source stop;
    std::jthread later([&] {
      std::this_thread::sleep_for(500ms);
      stop.request_stop();
    });
    auto r = shellbg::run({.command = "echo $$ > '" + pidfile.string() + "'; sleep 60", .wait = wait}, "bash", jobs,
                          stop.get_token());
    later.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), shellbg::kRunCancelled);
    auto pid = util::read_file(pidfile);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testsupport::group_gone(std::stoi(*pid)));
  }
  EXPECT_TRUE(jobs.adopted.empty());
}
