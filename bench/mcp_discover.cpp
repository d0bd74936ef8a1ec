// Speed of an MCP port scan: 2048 loopback ports under a limit of 1024 open files, on an address
// of 127.0.0.0/8 that nothing else listens on, three ranges in turn. Target: under 2.5 s per scan.
// Exits with 1 when the target is missed.
//
//   bench_mcp_discover [HOST]   (default: a random 127.x.y.z)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "mcp/discover.hpp"
#include "util/ids.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  constexpr double kMaxMs = 2500;
  const std::string host = argc > 1 ? argv[1]
                                    : fmt::format("127.{}.{}.{}", util::random_range(1, 254),
                                                  util::random_range(1, 254), util::random_range(2, 254));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);

  bool ok = true;
  for (uint16_t start : {40000, 50000, 60000}) {
    const auto t0 = Clock::now();
    auto found = mcp::discover(host, start, static_cast<uint16_t>(start + 2047));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!found) {
      std::printf("scan failed: %s\n", found.error().c_str());
      return 1;
    }
    std::printf("%s ports %u-%u: %zu servers in %.0f ms\n", host.c_str(), start, start + 2047, found->size(), ms);
    ok = ok && ms < kMaxMs;
  }
  std::printf("%s (target: under %.0f ms per 2048-port scan)\n", ok ? "ok" : "TOO SLOW", kMaxMs);
  return ok ? 0 : 1;
}
