// Start-up of the terminal interface: the time from starting `qav tui --plain` (a data directory
// that an earlier start has set up, standard input and output pipes) to its first prompt, and the
// resident memory of the idle process at that prompt, beside the time `/bin/true` takes from its
// start to its end, measured the same way in the same run. Each figure is the median of the runs.
//
// Targets: first prompt within 4x of /bin/true, idle resident memory under 20 MiB. Exits with 1
// when one is missed.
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
  std::vector<double> starts, rss, trues;
  for (int i = 0; i < runs; ++i) {
    trues.push_back(bench::true_once());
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
  const double ratio = start / base;
  std::printf("/bin/true: %.2f ms\nfirst prompt: %.2f ms, %.1fx /bin/true (target <= 4x)\n"
              "idle resident memory: %.1f MiB (target < 20)\n",
              base, start, ratio, mem);
  return ratio <= 4 && mem < 20 ? 0 : 1;
}
