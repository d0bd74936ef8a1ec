#pragma once
// Start-up timings shared by the benchmarks: /bin/true from fork to exit, and `qav tui --plain`
// from fork to its first prompt, measured the same way.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

using StartClock = std::chrono::steady_clock;

inline double ms_between(StartClock::time_point a, StartClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// From fork to the end of /bin/true, in milliseconds.
inline double true_once() {
  const auto t0 = StartClock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_between(t0, StartClock::now());
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// A `qav tui --plain` started on `dir` with its standard input and output on pipes, up to its
// first prompt. The caller ends it (end_terminal, or its own way) and closes the pipes.
struct Terminal {
  pid_t pid = -1;
  int in = -1;            // the terminal's standard input
  int out = -1;           // its standard output
  double prompt_ms = -1;  // fork to the first prompt; -1 when none came within 10 s
};

inline Terminal start_terminal(const std::string& qav, const std::filesystem::path& dir) {
  Terminal t;
  int in[2], out[2];
  if (::pipe(in) != 0) return t;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return t;
  }
  const auto t0 = StartClock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("QAV_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("QAV_WORKER_TOKEN");
    ::execl(qav.c_str(), qav.c_str(), "tui", "--plain", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  t.pid = pid;
  t.in = in[1];
  t.out = out[0];
  std::string text;
  while (text.find("qav> ") == std::string::npos) {
    pollfd p{t.out, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    char buf[4096];
    ssize_t got = ::read(t.out, buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  if (text.find("qav> ") != std::string::npos) t.prompt_ms = ms_between(t0, StartClock::now());
  return t;
}

// Kills the terminal and closes its pipes.
inline void end_terminal(Terminal& t) {
  if (t.pid > 0) {
    ::kill(t.pid, SIGKILL);
    int status = 0;
    ::waitpid(t.pid, &status, 0);
  }
  if (t.in >= 0) ::close(t.in);
  if (t.out >= 0) ::close(t.out);
  t = Terminal{};
}

}  // namespace bench
