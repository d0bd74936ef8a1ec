// The network probe of the pairing payload against ten STUN servers on loopback (coturn's
// turnserver in STUN-only mode, one process per port), side by side with ten runs of coturn's
// turnutils_stunclient started at once against the same servers, rounds interleaved. Target: the
// probe's median wall time within 1.5x of the ten clients'. Exits with 1 when the target is
// missed, 2 when the tools are missing.
//
//   bench_stun_probe [ROUNDS]   (default 20)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "netinfo/netinfo.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t start(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<uint16_t> ports;
  std::vector<pid_t> servers;
  for (int i = 0; i < 10; ++i) {
    const uint16_t port = free_port();
    ports.push_back(port);
    const pid_t pid = start({"turnserver", "-S", "-L", "127.0.0.1", "-p", std::to_string(port), "--no-cli",
                             "--no-tls", "--no-dtls", "-n", "--no-stdout-log", "--log-file", "/dev/null"},
                            true);
    if (pid < 0) {
      std::fprintf(stderr, "turnserver missing\n");
      return 2;
    }
    servers.push_back(pid);
  }
  std::vector<std::string> list;
  for (auto p : ports) list.push_back(fmt::format("127.0.0.1:{}", p));
  const netinfo::ProbeOptions options{std::chrono::milliseconds(3000), [] { return std::vector<std::string>{}; }};
  // Until every server answers.
  for (int i = 0; i < 100; ++i) {
    const auto r = netinfo::probe(list, {std::chrono::milliseconds(300), {}});
    if (std::all_of(r.begin(), r.end(), [](const auto& x) { return x.v4.has_value(); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::vector<double> ours, theirs;
  int missing = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    const auto info = netinfo::lan_probe(list, options);
    ours.push_back(ms_since(t0));
    if (!info["pub4_alt"].is_string()) ++missing;

    t0 = Clock::now();
    std::vector<pid_t> clients;
    for (auto p : ports) clients.push_back(start({"turnutils_stunclient", "-p", std::to_string(p), "127.0.0.1"}, true));
    for (auto pid : clients) {
      int st;
      if (pid > 0) ::waitpid(pid, &st, 0);
    }
    theirs.push_back(ms_since(t0));
  }
  for (auto pid : servers) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  const double a = median(ours), b = median(theirs);
  std::printf("get_lan_info, 10 loopback STUN servers: median %.2f ms (%d rounds, %d without two answers)\n", a, rounds,
              missing);
  std::printf("10 x turnutils_stunclient at once:      median %.2f ms\n", b);
  std::printf("ratio %.2f (target <= 1.5)\n", a / b);
  return a <= 1.5 * b && missing == 0 ? 0 : 1;
}
