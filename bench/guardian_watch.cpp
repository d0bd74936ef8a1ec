// The guardian against the watchdog a user would otherwise write: a three-line shell loop that
// checks the application with `kill -0` every 2 s and starts it again. Both watch an application
// of their own (this program in its plain mode, which stamps its start and waits) side by side
// in one run: first an idle stretch, over which each watcher's CPU time is read from /proc
// (its own and its reaped children's), then kills of each application at the same moment of its
// watcher's cycle (1 s after the watcher's check, seen by inotify as the open of the file it
// reads on every pass), each measured from the kill to the relaunched application's start.
// Targets: relaunch latency within 1.1× the shell loop's, and no more CPU. Exits 1 when missed.
//
//   bench_guardian [--idle SECONDS] [--long] [--kills N]   (default 60 s idle, 10 kills each;
//                                                          --long idles 10 minutes)
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guardian/guardian.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Plain mode: "<pid> <monotonic ns>" appended to DIR/starts, then wait to be killed.
int application(const fs::path& dir) {
  (void)util::append_file(dir / "starts", std::to_string(::getpid()) + " " + std::to_string(mono_ns()) + "\n");
  for (;;) ::pause();
}

struct Start {
  uint32_t pid = 0;
  int64_t at = 0;
};

std::vector<Start> starts(const fs::path& dir) {
  std::vector<Start> out;
  std::ifstream in(dir / "starts");
  for (Start s; in >> s.pid >> s.at;) out.push_back(s);
  return out;
}

// utime + stime + cutime + cstime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  auto text = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return -1;
  std::string rest = text->substr(text->rfind(')') + 2);
  std::vector<std::string> f;
  size_t at = 0;
  while (at < rest.size()) {
    size_t end = rest.find(' ', at);
    if (end == std::string::npos) end = rest.size();
    f.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  // Fields 14-17 of the file; f[0] is field 3.
  long t = 0;
  for (int i = 11; i <= 14; ++i) t += std::atol(f[i].c_str());
  return t;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& dir) {
  ::setenv("BENCH_GUARDIAN_DIR", dir.c_str(), 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Opens of files in the watched folders, by name.
class Opens {
 public:
  Opens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Opens() { ::close(fd_); }
  int watch(const fs::path& dir) { return ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN); }
  void drain() {
    while (next(0)) {
    }
  }
  // Waits for an open of `name` in the folder of `wd`.
  bool wait(int wd, const std::string& name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
      if (auto e = next(50))
        if (e->first == wd && e->second == name) return true;
    return false;
  }

 private:
  std::optional<std::pair<int, std::string>> next(int timeout_ms) {
    if (pending_.empty()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        pending_.emplace_back(ev->wd, ev->len ? std::string(ev->name) : std::string());
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (pending_.empty()) return std::nullopt;
    }
    auto e = pending_.front();
    pending_.erase(pending_.begin());
    return e;
  }
  int fd_;
  std::vector<std::pair<int, std::string>> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--qav-guardian") {
    // The kills come faster than the application's real recovery time: count each relaunch
    // that lived 1 s as recovered, so that the run never ends in "giveup".
    guardian::LoopOptions o;
    o.recovered_after = std::chrono::seconds(1);
    guardian::run_guardian(argv[2], argv[3], o);
    return 0;
  }
  if (argc == 1 && std::getenv("BENCH_GUARDIAN_DIR") && std::getenv("BENCH_GUARDIAN_APP"))
    return application(std::getenv("BENCH_GUARDIAN_DIR"));
  int idle = 60, kills = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--long") idle = 600;
    else if (a == "--idle" && i + 1 < argc) idle = std::atoi(argv[++i]);
    else if (a == "--kills" && i + 1 < argc) kills = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_guardian [--idle SECONDS] [--long] [--kills N]\n");
      return 2;
    }
  }
  const std::string self = guardian::own_executable()->string();
  char tmpl[] = "/tmp/bench-guardian-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl, gdir = root / "guardian", sdir = root / "shell";
  fs::create_directories(gdir);
  fs::create_directories(sdir);
  ::setenv("BENCH_GUARDIAN_APP", "1", 1);

  // The guardian: its application, the signed state file, then the guardian itself.
  (void)util::write_file(gdir / "config.json", R"({"client_key":"bench"})");
  pid_t app = spawn({self}, gdir);
  if (!wait_for([&] { return !starts(gdir).empty(); }, 5s)) return 2;
  guardian::write_state_signed({static_cast<uint32_t>(app), 0, false, guardian::process_start_time(app).value_or(0), 0},
                               gdir / "guardian.json", "bench");
  pid_t g = spawn({self, "--qav-guardian", (gdir / "guardian.json").string(), (gdir / "guardian.log").string()}, gdir);
  // The shell loop, three lines, with the same application.
  const std::string loop =
      "while :; do\n"
      "  kill -0 \"$(cat \"$BENCH_GUARDIAN_DIR/pid\" 2>/dev/null)\" 2>/dev/null || { \"$0\" & echo $! > \"$BENCH_GUARDIAN_DIR/pid\"; }\n"
      "  sleep 2; done";
  pid_t sh = spawn({"/bin/sh", "-c", loop, self}, sdir);
  if (!wait_for([&] { return !starts(sdir).empty(); }, 5s)) return 2;
  std::this_thread::sleep_for(3s);  // both settled

  std::printf("idle %d s ...\n", idle);
  std::fflush(stdout);
  const long g0 = cpu_ticks(g), s0 = cpu_ticks(sh);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const long g_idle = cpu_ticks(g) - g0, s_idle = cpu_ticks(sh) - s0;
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));

  // Each kill 1 s after the watcher's check: the guardian reads "guardian.json", the shell loop
  // "pid", once a pass.
  Opens opens;
  const int gw = opens.watch(gdir), sw = opens.watch(sdir);
  const auto delay = std::chrono::milliseconds(1000);
  double sums[2] = {0, 0};
  int measured = 0;
  for (int k = 0; k < kills; ++k) {
    bool ok = true;
    for (int side = 0; side < 2 && ok; ++side) {
      const fs::path& d = side == 0 ? gdir : sdir;
      opens.drain();
      if (!opens.wait(side == 0 ? gw : sw, side == 0 ? "guardian.json" : "pid", 5s)) {
        std::fprintf(stderr, "kill %d: no check seen (%s)\n", k, side == 0 ? "guardian" : "shell loop");
        ok = false;
        break;
      }
      std::this_thread::sleep_for(delay);
      const auto before = starts(d);
      const int64_t at = mono_ns();
      ::kill(static_cast<pid_t>(before.back().pid), SIGKILL);
      if (before.back().pid == static_cast<uint32_t>(app)) ::waitpid(app, nullptr, 0);  // our child: reap it
      if (!wait_for([&] { return starts(d).size() > before.size(); }, 10s)) {
        std::fprintf(stderr, "kill %d: no relaunch (%s)\n", k, side == 0 ? "guardian" : "shell loop");
        ok = false;
        break;
      }
      sums[side] += static_cast<double>(starts(d)[before.size()].at - at) / 1e6;
    }
    if (!ok) break;
    ++measured;
  }
  const double g_sum = sums[0], s_sum = sums[1];

  // End everything started here, by pid: the watchers first, then the applications.
  ::kill(g, SIGKILL);
  ::kill(sh, SIGKILL);
  ::waitpid(g, nullptr, 0);
  ::waitpid(sh, nullptr, 0);
  for (const auto& d : {gdir, sdir})
    for (const auto& s : starts(d))
      if (guardian::pid_alive(s.pid)) ::kill(static_cast<pid_t>(s.pid), SIGKILL);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (measured == 0) return 2;

  const double g_lat = g_sum / measured, s_lat = s_sum / measured;
  const double g_cpu = g_idle * tick_ms, s_cpu = s_idle * tick_ms;
  std::printf("relaunch latency (mean of %d kills): guardian %.1f ms, shell loop %.1f ms, ratio %.3f\n", measured,
              g_lat, s_lat, g_lat / s_lat);
  std::printf("idle CPU over %d s: guardian %.0f ms, shell loop %.0f ms, ratio %.3f\n", idle, g_cpu, s_cpu,
              s_cpu > 0 ? g_cpu / s_cpu : 0.0);
  const bool met = g_lat <= 1.1 * s_lat && g_cpu <= s_cpu;
  std::printf("targets (latency within 1.1x, no more CPU): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
