#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "proc/process.hpp"
#include "proc/supervise.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;
using proc::Command;
using proc::End;
using proc::Supervision;

namespace {

using Clock = std::chrono::steady_clock;

proc::Outcome run_ok(const Command& c, const Supervision& s = {}) {
  auto r = proc::run(c, s);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : proc::Outcome{};
}

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

}  // namespace

TEST(Proc, ArgumentsReachTheProgramWithoutAShell) {
  auto o = run_ok(Command{.program = "printf", .args = {"%s|", "a b", "$HOME", "*", "x;y"}});
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.out.bytes, "a b|$HOME|*|x;y|");
  ASSERT_TRUE(o.status);
  EXPECT_EQ(o.status->code(), 0);
}

TEST(Proc, ExitCodesAndSignalsAreTold) {
  auto three = run_ok(sh("echo oops >&2; exit 3"));
  ASSERT_TRUE(three.status);
  EXPECT_EQ(three.status->code(), 3);
  EXPECT_EQ(three.err.bytes, "oops\n");

  auto killed = run_ok(sh("kill -9 $$"));
  ASSERT_TRUE(killed.status);
  EXPECT_EQ(killed.status->code(), std::nullopt);
  EXPECT_EQ(killed.status->signal(), SIGKILL);
}

TEST(Proc, StartFailuresCarryTheSystemsReason) {
  qav_test::TempDir dir;
  auto missing_cwd = proc::spawn(Command{.program = "pwd", .cwd = dir.path() / "nope"});
  ASSERT_FALSE(missing_cwd);
  EXPECT_EQ(missing_cwd.error(), "No such file or directory");

  auto missing_program = proc::spawn(Command{.program = "qav-no-such-program"});
  ASSERT_FALSE(missing_program);
  EXPECT_EQ(missing_program.error(), "No such file or directory");

  auto here = run_ok(Command{.program = "pwd", .cwd = dir.path()});
  EXPECT_EQ(here.out.bytes, dir.path().string() + "\n");
}

TEST(Proc, EnvironmentChangesApplyAndLoopbackCredentialsNeverPass) {
  qav_test::ScopedEnv token("QAV_WORKER_TOKEN", "secret");
  qav_test::ScopedEnv url("QAV_HOST_EVENT_URL", "http://127.0.0.1:1/host-event");
  qav_test::ScopedEnv pid("QAV_HOST_PID", "1");
  qav_test::ScopedEnv tui("QAV_TUI", "1");
  qav_test::ScopedEnv keep("QAV_TEST_KEEP", "kept");
  qav_test::ScopedEnv gone("QAV_TEST_GONE", "x");
  Command c{.program = "env",
            .env = {{"QAV_TEST_SET", "one"}, {"QAV_TEST_SET", "two"}, {"QAV_TEST_GONE", std::nullopt},
                    {"QAV_WORKER_TOKEN", "again"}}};
  auto o = run_ok(c);
  EXPECT_NE(o.out.bytes.find("QAV_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(o.out.bytes.find("QAV_TEST_SET=two\n"), std::string::npos);
  for (const char* absent : {"QAV_TEST_SET=one", "QAV_TEST_GONE", "QAV_WORKER_TOKEN", "QAV_HOST_EVENT_URL",
                             "QAV_HOST_PID", "QAV_TUI"})
    EXPECT_EQ(o.out.bytes.find(absent), std::string::npos) << absent;
}

TEST(Proc, ChildrenGetOnlyTheirStreamsDefaultSignalsAndAGroupOfTheirOwn) {
  // A descriptor of ours without close-on-exec, and an ignored SIGPIPE: neither may reach a child.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int leaked = ::dup2(p[1], 200);
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto fds = run_ok(sh("ls /proc/$$/fd"));
  auto status = run_ok(Command{.program = "grep", .args = {"-E", "^(SigIgn|SigBlk)", "/proc/self/status"}});
  auto child = proc::spawn(Command{.program = "sleep", .args = {"30"}, .out = proc::Stdio::Null, .err = proc::Stdio::Null});
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(p[0]);
  ::close(p[1]);
  ::close(leaked);

  EXPECT_EQ(fds.out.bytes.find("200"), std::string::npos) << fds.out.bytes;
  // glibc keeps two real-time signals of its own ignored; SIGPIPE must be back to its default.
  auto at = status.out.bytes.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << status.out.bytes;
  const unsigned long long ignored = std::stoull(status.out.bytes.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.out.bytes;
  EXPECT_NE(status.out.bytes.find("SigBlk:\t0000000000000000"), std::string::npos) << status.out.bytes;
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
}

TEST(Proc, InputIsFedWhileOutputIsReadSoLargeStreamsDoNotDeadlock) {
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 977) input[i] = '\n';
  Supervision s;
  s.input = input;
  auto o = run_ok(Command{.program = "cat"}, s);
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.out.bytes.size(), input.size());
  EXPECT_TRUE(o.out.bytes == input);

  // A child that never reads its input: the unread rest is dropped, and no SIGPIPE ends us.
  auto ignored = run_ok(Command{.program = "true"}, s);
  EXPECT_EQ(ignored.end, End::Exited);
  ASSERT_TRUE(ignored.status);
  EXPECT_TRUE(ignored.status->success());
}

TEST(Proc, OutputBeyondTheKeptBytesIsCountedAndDropped) {
  Supervision s;
  s.keep_bytes = 1000;
  auto o = run_ok(sh("head -c 500000 /dev/zero"), s);
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.out.bytes.size(), 1000u);
  EXPECT_EQ(o.out.total, 500000u);
  EXPECT_TRUE(o.out.cut());
  EXPECT_FALSE(o.over_cap);

  s.abort_over_cap = true;
  auto aborted = run_ok(sh("head -c 500000 /dev/zero; sleep 30"), s);
  EXPECT_EQ(aborted.end, End::OverCap);
  EXPECT_TRUE(aborted.over_cap);
  EXPECT_EQ(aborted.out.bytes.size(), 1000u);
}

TEST(Proc, DeadlineEndsTheWholeGroup) {
  // Two grandchildren that ignore TERM: the group still goes, by KILL after the grace.
  auto child = proc::spawn(sh("trap '' TERM; sleep 60 & sleep 60 & echo started; wait"));
  ASSERT_TRUE(child);
  const pid_t group = child->pgid();
  Supervision s;
  s.deadline = util::Deadline(500ms);
  s.kill_grace = 300ms;
  const auto t0 = Clock::now();
  auto o = proc::supervise(*child, s);
  EXPECT_EQ(o.end, End::TimedOut);
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_EQ(o.out.bytes, "started\n");
  ASSERT_TRUE(o.status);
  EXPECT_EQ(o.status->code(), std::nullopt);
  EXPECT_TRUE(testsupport::group_gone(group)) << testsupport::group_members(group).size();
}

TEST(Proc, DrainAfterExitIsBoundedWhenSomethingKeepsThePipeOpen) {
  qav_test::TempDir dir;
  const auto pidfile = dir.path() / "pid";
  auto child = proc::spawn(sh("(sleep 60 & echo $! > '" + pidfile.string() + "'); echo hi"));
  ASSERT_TRUE(child);
  const pid_t group = child->pgid();
  Supervision s;
  s.drain_grace = 300ms;
  const auto t0 = Clock::now();
  auto o = proc::supervise(*child, s);
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.out.bytes, "hi\n");
  // The left-over sleep is not ours to keep: the test ends it.
  auto pid = util::read_file(pidfile);
  ASSERT_TRUE(pid);
  ::kill(std::stoi(*pid), SIGKILL);
  EXPECT_TRUE(testsupport::group_gone(group));
}

TEST(Proc, StopEndsTheRunAndDroppingAnUnreapedChildKillsItsGroup) {
  std::stop_source stop;
  Supervision s;
  s.stop = stop.get_token();
  s.kill_grace = 200ms;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto o = run_ok(sh("sleep 60"), s);
  EXPECT_EQ(o.end, End::Stopped);

  pid_t group = -1;
  {
    auto child = proc::spawn(sh("sleep 60 & sleep 60"));
    ASSERT_TRUE(child);
    group = child->pgid();
    ASSERT_FALSE(testsupport::group_members(group).empty());
  }
  EXPECT_TRUE(testsupport::group_gone(group));
}

TEST(Proc, WaitUntilReturnsAtTheExitOrTheDeadline) {
  auto child = proc::spawn(Command{.program = "sleep", .args = {"0.2"}});
  ASSERT_TRUE(child);
  auto none = child->wait_until(util::Deadline(10ms));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto done = child->wait_until(util::Deadline(20s));
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_TRUE((*done)->success());
}

// Run by Proc.AGroupLeftAsZombiesCountsAsEnded in a process of its own, which takes the orphans
// of its children and never reaps them, as a container's first process may do.
TEST(ProcChild, StopsAGroupUnderAParentThatDoesNotReap) {
  const char* dir = std::getenv("QAV_PROC_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run as a child of Proc.AGroupLeftAsZombiesCountsAsEnded";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The two sleeps are orphaned at once (their subshell exits) and become this process's.
  auto child = proc::spawn(sh("(sleep 60 & sleep 60 &); echo started; exec sleep 60"));
  ASSERT_TRUE(child) << child.error();
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos && ::read(child->out().get(), &c, 1) == 1) line += c;
  ASSERT_EQ(line, "started\n");
  ASSERT_EQ(testsupport::group_members(child->pgid()).size(), 3u);

  const auto t0 = Clock::now();
  child->terminate_group(60s, 5s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_TRUE(child->status());

  // The sleeps ended as zombies of this process: they show the case was met, and go now.
  int zombies = 0;
  for (int tries = 0; zombies < 2 && tries < 500; ++tries) {
    if (::waitpid(-1, nullptr, WNOHANG) > 0) {
      ++zombies;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(util::write_file(std::filesystem::path(dir) / "result",
                               std::to_string(ms) + " " + std::to_string(zombies)));
}

TEST(Proc, AGroupLeftAsZombiesCountsAsEnded) {
  qav_test::TempDir dir;
  auto r = testsupport::run_child_test("ProcChild.StopsAGroupUnderAParentThatDoesNotReap",
                                       {{"QAV_PROC_CHILD_DIR", dir.path().string()}});
  ASSERT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  auto result = util::read_file(dir.path() / "result");
  ASSERT_TRUE(result);
  long long ms = -1;
  int zombies = -1;
  ASSERT_EQ(std::sscanf(result->c_str(), "%lld %d", &ms, &zombies), 2) << *result;
  EXPECT_EQ(zombies, 2);
  // Not the grace of a minute: the stop returns once only zombies are left (tens of ms; the
  // bound leaves room for a loaded machine).
  EXPECT_LT(ms, 30000) << "the stop waited " << ms << " ms";
}
