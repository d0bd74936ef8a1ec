// The worker's event path and start.
//
// Events: 10,000 stream deltas emitted in a worker context (worker server, forwarder, one
// kept-alive connection to the host's sink) reach a subscriber of the host's event bus; beside
// it the same deltas emitted in the host itself. The subscriber does what the desktop window's
// does with an event: it takes the payload as JSON text and appends it to the batch for the
// page (the window has to write every event out as text for its web view, whichever process
// raised it). For comparison the host path is also run with a subscriber that takes the value
// and writes nothing, which no front end does. Reported: events per second from the first emit
// to the last arrival, and the median and 99th-percentile latency of one event.
// Start: from starting a worker process of the real binary to its first answered ping, beside
// the start of /bin/true (fork to exit) and of the terminal interface (to its first prompt),
// medians of the runs, interleaved.
//
// Targets: at least 5,000 events/s through the worker and within 2x of the host path, first
// ping under 100 ms. Exits with 1 when one is missed.
//
//   bench_worker_events [--events N] [--runs R]
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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

#include "start_timing.hpp"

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

// The "t" stamp of a delta's payload text ({"t":...,"text":...,"type":...}).
int64_t stamp_of(std::string_view payload) {
  const auto at = payload.find("\"t\":");
  int64_t t = 0;
  if (at != std::string_view::npos) std::from_chars(payload.data() + at + 4, payload.data() + payload.size(), t);
  return t;
}

// Emits `n` deltas through `emitter` and waits until the host's bus has seen them all. With
// `as_window`, the subscriber appends "[name,payload]" to a pending batch as the window does;
// otherwise it reads the stamp from the value.
Figures run(state::Ctx& emitter, events::Bus& host_bus, size_t n, bool as_window) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> lat;
  lat.reserve(n);
  std::string pending;  // what the window would hand to its page on the next turn of its loop
  auto arrived = [&](int64_t sent) {
    std::lock_guard l(mu);
    lat.push_back(now_ns() - sent);
    if (lat.size() == n) cv.notify_all();
  };
  events::Subscription sub;
  if (as_window) {
    sub = host_bus.subscribe_all_text([&](const std::string& name, std::string_view p) {
      if (name != "chat-stream") return;
      const std::string name_json = nlohmann::json(name).dump();
      {
        std::lock_guard l(mu);
        if (pending.size() > (1u << 20)) pending.clear();  // the page took it
        if (!pending.empty()) pending += ',';
        pending += '[';
        pending += name_json;
        pending += ',';
        pending += p;
        pending += ']';
      }
      arrived(stamp_of(p));
    });
  } else {
    sub = host_bus.subscribe("chat-stream", [&](const std::string&, const Json& p) { arrived(p.value("t", int64_t{0})); });
  }
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i)
    worker::emit_ui(emitter, "chat-stream", Json{{"t", now_ns()}, {"text", "token "}, {"type", "delta"}});
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(120), [&] { return lat.size() == n; });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sub.unsubscribe();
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

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// From fork to the terminal interface's first prompt ("qav tui --plain"); -1 when none came.
double terminal_once(const char* qav, const fs::path& dir) {
  auto t = bench::start_terminal(qav, dir);
  const double took = t.prompt_ms;
  bench::end_terminal(t);
  return took;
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

  (void)run(*w, host->events, 200, true);  // warm the connection
  const Figures via_worker = run(*w, host->events, events, true);
  const Figures in_host = run(*host, host->events, events, true);
  const Figures in_host_values = run(*host, host->events, events, false);
  stop.request_stop();
  server.join();

  std::printf("%zu deltas                          events/s     p50 latency   p99 latency\n", events);
  std::printf("emitted in worker                %10.0f  %10.1f us  %10.1f us\n", via_worker.per_sec, via_worker.p50_us,
              via_worker.p99_us);
  std::printf("emitted in host                  %10.0f  %10.1f us  %10.1f us\n", in_host.per_sec, in_host.p50_us,
              in_host.p99_us);
  std::printf("(in host, subscriber takes values %9.0f  %10.1f us  %10.1f us)\n", in_host_values.per_sec,
              in_host_values.p50_us, in_host_values.p99_us);
  const double ratio = via_worker.per_sec / in_host.per_sec;
  std::printf("worker / host throughput: %.3f (target >= 0.5)\n", ratio);

  // Spawn to first answered ping, with the real binary, beside /bin/true and the terminal.
  worker::HostOptions options;
  options.executable = QAV_BINARY;
  std::vector<double> ms, trues, terminals;
  (void)terminal_once(QAV_BINARY, host_dir.path);  // the first start sets up the stores
  for (int i = 0; i < runs; ++i) {
    trues.push_back(bench::true_once());
    terminals.push_back(terminal_once(QAV_BINARY, host_dir.path));
    worker::kill_child(*host);  // the previous worker's end is no part of this start
    const auto t0 = Clock::now();
    auto r = worker::ensure_spawned(host, options);
    const double took = ms_since(t0);
    if (!r) {
      std::fprintf(stderr, "start: %s\n", r.error().c_str());
      return 2;
    }
    ms.push_back(took);
  }
  worker::kill_child(*host);
  const double start_ms = bench::median(ms);
  std::printf("/bin/true (fork to exit): median %.1f ms\n", bench::median(trues));
  std::printf("terminal to first prompt: median %.1f ms\n", bench::median(terminals));
  std::printf("spawn to first ping:      median %.1f ms (min %.1f, max %.1f, %d runs)\n", start_ms,
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), runs);

  bool ok = via_worker.per_sec >= 5000 && ratio >= 0.5 && start_ms < 100;
  std::printf("targets (>= 5000 events/s, within 2x of the host, first ping < 100 ms): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
