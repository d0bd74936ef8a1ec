// Start-up of the terminal interface: the time from starting `qav tui --plain` (a data directory
// that an earlier start has set up, standard input and output pipes) to its first prompt, the
// resident memory of the idle process at that prompt, and the time from its start to its exit
// with "/quit\n" already waiting on its input (`printf '/quit\n' | qav tui --plain`), beside the
// time `/bin/true` takes from its start to its end, measured the same way in the same run,
// alternating. Each figure is the median of the runs, with the range.
//
// Targets: first prompt within 4x of /bin/true, start to exit within 3x, idle resident memory
// under 14 MiB. Exits with 1 when one is missed.
//
//   bench_terminal_start [--qav PATH] [--runs R]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "start_timing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;  // MiB
  return -1;
}

struct Run {
  double start_ms = -1;
  double rss = -1;
};

Run once(const std::string& qav, const fs::path& dir) {
  auto t = bench::start_terminal(qav, dir);
  Run r;
  if (t.pid < 0) return r;
  r.start_ms = t.prompt_ms;
  if (r.start_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle at the prompt
    r.rss = rss_mb(t.pid);
  }
  (void)!::write(t.in, "/quit\n", 6);
  ::close(t.in);
  t.in = -1;
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(t.pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::waitpid(t.pid, &status, WNOHANG) != 0) t.pid = -1;  // ended by itself
  bench::end_terminal(t);
  return r;
}

// From fork to the exit of a terminal whose input holds "/quit\n" and ends.
double quit_once(const std::string& qav, const fs::path& dir) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  (void)!::write(in[1], "/quit\n", 6);
  ::close(in[1]);
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("QAV_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("QAV_WORKER_TOKEN");
    ::execl(qav.c_str(), qav.c_str(), "tui", "--plain", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = bench::ms_between(t0, Clock::now());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::string range(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f-%.2f", v.front(), v.back());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string qav = (fs::path(argv[0]).parent_path() / ".." / "qav").string();
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--qav") qav = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (fs::temp_directory_path() / "qav-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  once(qav, dir);  // the first start creates the stores
  std::vector<double> starts, rss, trues, quits;
  for (int i = 0; i < runs; ++i) {
    trues.push_back(bench::true_once());
    const double q = quit_once(qav, dir);
    if (q < 0) {
      std::fprintf(stderr, "run %d: %s did not quit cleanly\n", i, qav.c_str());
      return 1;
    }
    quits.push_back(q);
    Run r = once(qav, dir);
    if (r.start_ms < 0) {
      std::fprintf(stderr, "run %d: no prompt from %s\n", i, qav.c_str());
      return 1;
    }
    starts.push_back(r.start_ms);
    rss.push_back(r.rss);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  const double start = bench::median(starts), mem = bench::median(rss), base = bench::median(trues);
  const double quit = bench::median(quits);
  const double ratio = start / base, quit_ratio = quit / base;
  std::printf("/bin/true: %.2f ms (%s)\nfirst prompt: %.2f ms (%s), %.1fx /bin/true (target <= 4x)\n"
              "start to exit of a quit: %.2f ms (%s), %.1fx /bin/true (target <= 3x)\n"
              "idle resident memory: %.1f MiB (%s) (target < 14)\n",
              base, range(trues).c_str(), start, range(starts).c_str(), ratio, quit, range(quits).c_str(), quit_ratio,
              mem, range(rss).c_str());
  return ratio <= 4 && quit_ratio <= 3 && mem < 14 ? 0 : 1;
}
