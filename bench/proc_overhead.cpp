// Overhead of the process layer: running `true` through it (posix_spawn with pipes, a process
// group, pidfd exit wait, output capture) against a bare posix_spawn + waitpid of the same
// program, interleaved in one run, and likewise the shell runner against a bare shell. Target:
// the process layer adds under 1 ms per call. Exits with 1 when the target is missed.
//
//   bench_proc_overhead [CALLS]   (default 500)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/supervise.hpp"
#include "shellbg/runner.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void bare(const char* program, std::vector<char*> argv) {
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) std::exit(2);
  int st;
  ::waitpid(pid, &st, 0);
}

struct NoJobs : shellbg::JobSink {
  std::optional<std::string> find_running(const std::optional<std::string>&, std::string_view) override { return {}; }
  std::string adopt(proc::Child, shellbg::JobStart) override { std::exit(3); }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  constexpr double kMaxOverheadMs = 1.0;
  std::vector<double> bare_true, layer_true, bare_shell, runner_shell;
  NoJobs jobs;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    bare("true", {const_cast<char*>("true")});
    bare_true.push_back(ms_since(t0));

    t0 = Clock::now();
    auto o = proc::run(proc::Command{.program = "true"}, {});
    layer_true.push_back(ms_since(t0));
    if (!o || !o->status || !o->status->success()) return 2;

    t0 = Clock::now();
    bare("bash", {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>("true")});
    bare_shell.push_back(ms_since(t0));

    t0 = Clock::now();
    auto r = shellbg::run({.command = "true"}, "bash", jobs);
    runner_shell.push_back(ms_since(t0));
    if (!r || (*r)["code"] != 0) return 2;
  }
  const double a = median(bare_true), b = median(layer_true), c = median(bare_shell), d = median(runner_shell);
  std::printf("%d calls, medians:\n", calls);
  std::printf("  true:    bare %.3f ms, process layer %.3f ms, ratio %.2f, overhead %+.3f ms\n", a, b, b / a, b - a);
  std::printf("  bash -c: bare %.3f ms, shell runner  %.3f ms, ratio %.2f, overhead %+.3f ms\n", c, d, d / c, d - c);
  const bool ok = b - a < kMaxOverheadMs && d - c < kMaxOverheadMs;
  std::printf("%s (target: under %.1f ms added per call)\n", ok ? "ok" : "TOO SLOW", kMaxOverheadMs);
  return ok ? 0 : 1;
}
