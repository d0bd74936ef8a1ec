// The worker's event path and start.
//
// Events: 10,000 stream deltas emitted in a worker context (worker server, forwarder, one
// kept-alive connection to the host's sink) reach a subscriber of the host's event bus; beside
// it the same deltas emitted in the host itself. Reported: events per second from the first
// emit to the last arrival, and the median and 99th-percentile latency of one event.
// Start: from starting a worker process of the real binary to its first answered ping, median
// of the runs.
//
// Targets: at least 5,000 events/s through the worker, first ping under 100 ms. Exits with 1
// when one is missed.
//
//   bench_worker_events [--events N] [--runs R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/bus.hpp"
#include "state/ctx.hpp"
#include "worker/bridge.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Figures {
  double per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Emits `n` deltas through `emitter` and waits until the host's bus has seen them all.
Figures run(state::Ctx& emitter, events::Bus& host_bus, size_t n) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> lat;
  lat.reserve(n);
  auto sub = host_bus.subscribe("chat-stream", [&](const std::string&, const Json& p) {
    const int64_t sent = p.value("t", int64_t{0});
    std::lock_guard l(mu);
    lat.push_back(now_ns() - sent);
    if (lat.size() == n) cv.notify_all();
  });
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i)
    worker::emit_ui(emitter, "chat-stream", Json{{"t", now_ns()}, {"text", "token "}, {"type", "delta"}});
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(120), [&] { return lat.size() == n; });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Figures f;
  std::lock_guard l(mu);
  f.per_sec = static_cast<double>(lat.size()) / secs;
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    f.p99_us = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
  }
  if (lat.size() != n) std::fprintf(stderr, "only %zu of %zu events arrived\n", lat.size(), n);
  return f;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qav-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t events = 10'000;
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--events") events = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  TempDir host_dir, worker_dir;
  auto host = state::Ctx::load_from(host_dir.path);
  host->role = state::Role::Desktop;
  auto sink = worker::start_event_sink(host);
  if (!sink) {
    std::fprintf(stderr, "sink: %s\n", sink.error().c_str());
    return 2;
  }

  // A worker context in this process, served as a worker process serves its host.
  auto w = state::Ctx::load_from(worker_dir.path);
  w->role = state::Role::Worker;
  std::stop_source stop;
  std::atomic<bool> ready{false};
  worker::ServeConfig c;
  c.token = host->worker.token();
  c.event_url = *sink;
  c.ready = [&](uint16_t) { ready = true; };
  std::thread server([&] { (void)worker::serve(w, c, stop.get_token()); });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  (void)run(*w, host->events, 200);  // warm the connection
  const Figures via_worker = run(*w, host->events, events);
  const Figures in_host = run(*host, host->events, events);
  stop.request_stop();
  server.join();

  std::printf("%zu deltas            events/s     p50 latency   p99 latency\n", events);
  std::printf("emitted in worker  %10.0f  %10.1f us  %10.1f us\n", via_worker.per_sec, via_worker.p50_us, via_worker.p99_us);
  std::printf("emitted in host    %10.0f  %10.1f us  %10.1f us\n", in_host.per_sec, in_host.p50_us, in_host.p99_us);
  std::printf("worker / host throughput: %.4f\n", via_worker.per_sec / in_host.per_sec);

  // Spawn to first answered ping, with the real binary.
  worker::HostOptions options;
  options.executable = QAV_BINARY;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = worker::ensure_spawned(host, options);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "start: %s\n", r.error().c_str());
      return 2;
    }
    ms.push_back(took);
  }
  worker::kill_child(*host);
  std::sort(ms.begin(), ms.end());
  const double start_ms = ms[ms.size() / 2];
  std::printf("spawn to first ping: median %.1f ms (min %.1f, max %.1f, %d runs)\n", start_ms, ms.front(), ms.back(), runs);

  bool ok = via_worker.per_sec >= 5000 && start_ms < 100;
  std::printf("targets (>= 5000 events/s, first ping < 100 ms): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
