// A stand-in application for the guardian's process tests, linking the real guardian.
//   guardian_probe --qav-guardian STATE LOG   the guardian loop (pass length from
//                                             GUARDIAN_PROBE_PERIOD_MS, recovery time from
//                                             GUARDIAN_PROBE_RECOVER_MS, restart limit from
//                                             GUARDIAN_PROBE_LIMIT)
//   guardian_probe --race STATE KEY N         N take-overs of the watch, each followed by a read
//                                             that must verify and keep an expected exit once seen
//   guardian_probe                            (GUARDIAN_PROBE_DIR set) the watched application: appends
//                                             its pid to DIR/probe.pids; ends at once with 3 when
//                                             DIR/die exists; otherwise waits for DIR/stop.<pid>
//                                             (dies with 4) or DIR/quit.<pid> (announces an expected
//                                             exit, ends with 0); ends by itself after 60 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "guardian/guardian.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long env_ms(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

int race(const fs::path& state, const std::string& key, int n) {
  const auto self = static_cast<uint32_t>(::getpid());
  const uint64_t start = guardian::process_start_time(self).value_or(0);
  bool seen_expect = false;
  guardian::GuardianState last{0, self, false, 0, start};
  for (int i = 0; i < n; ++i) {
    auto after = guardian::take_watch(state, key, last, self, start);
    if (!after) {
      std::fprintf(stderr, "read %d: %s\n", i, std::string(guardian::to_text(after.error())).c_str());
      return 1;
    }
    if (seen_expect && !after->expect_exit) {
      std::fprintf(stderr, "read %d: the expected exit was lost\n", i);
      return 1;
    }
    seen_expect = after->expect_exit;
    last = *after;
  }
  return 0;
}

int application(const fs::path& dir) {
  const auto self = std::to_string(::getpid());
  (void)util::append_file(dir / "probe.pids", self + "\n");
  if (fs::exists(dir / "die")) return 3;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(dir / ("stop." + self))) return 4;
    if (fs::exists(dir / ("quit." + self))) {
      guardian::expect_exit(dir, guardian::load_client_key(dir).value_or(""));
      return 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--qav-guardian") {
    guardian::LoopOptions o;
    o.period = std::chrono::milliseconds(env_ms("GUARDIAN_PROBE_PERIOD_MS", 2000));
    o.recovered_after = std::chrono::milliseconds(env_ms("GUARDIAN_PROBE_RECOVER_MS", 60000));
    o.restart_limit = static_cast<int>(env_ms("GUARDIAN_PROBE_LIMIT", 10));
    guardian::run_guardian(argv[2], argv[3], o);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--race") return race(argv[2], argv[3], std::atoi(argv[4]));
  const char* dir = std::getenv("GUARDIAN_PROBE_DIR");
  if (argc == 1 && dir) return application(dir);
  std::fprintf(stderr, "usage: guardian_probe [--qav-guardian STATE LOG | --race STATE KEY N]\n");
  return 2;
}
