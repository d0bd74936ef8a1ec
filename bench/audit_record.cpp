// audit::record from many threads at once, as the local API's gate calls it for each request,
// beside the least a journal can cost: one append write of the same line per record.
// Prints, per thread count, records per second and CPU microseconds per record of each.
//
//   bench_audit_record [seconds per run, default 1] [thread counts, default 1 4 16 64 256]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "state/ctx.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double per_sec;
  double cpu_us;
};

template <class Body>
Figures run(int threads, double secs, Body body) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        body();
        ++n;
      }
      done += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const auto n = static_cast<double>(done.load());
  return {n / wall, cpu / n * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 4, 16, 64, 256};
  const auto dir = std::filesystem::temp_directory_path() / ("qav-bench-audit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("%8s %14s %12s %14s %12s %8s\n", "threads", "record/s", "record_cpu_us", "write/s", "write_cpu_us",
              "cpu_x");
  for (int threads : counts) {
    Figures rec{}, raw{};
    {
      auto ctx = state::Ctx::load_from(dir);
      rec = run(threads, secs, [&] {
        audit::record(*ctx, "remote-3f2a", "http.request", "/api/status", util::json::Json{{"method", "GET"}}, true);
      });
      ctx->flush_deferred();
    }
    {
      const int fd = ::open((dir / "raw.journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      const std::string line =
          R"({"id":"6f1c2b9e-8d4a-4c3b-9e2f-0a1b2c3d4e5f","ts":"2026-01-01 00:00:00","actor":"remote-3f2a",)"
          R"("action":"http.request","target":"/api/status","detail":{"method":"GET"},"ok":true})"
          "\n";
      raw = run(threads, secs, [&] {
        if (::write(fd, line.data(), line.size()) < 0) std::abort();
      });
      ::close(fd);
      std::filesystem::remove(dir / "raw.journal");
    }
    std::printf("%8d %14.0f %12.2f %14.0f %12.2f %8.2f\n", threads, rec.per_sec, rec.cpu_us, raw.per_sec, raw.cpu_us,
                rec.cpu_us / raw.cpu_us);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
