// What the worker road costs a chat turn. A fake provider answers at once; the same plain turn
// (engine::chat_auto, auto-drive off) runs alternately through a worker process of the real
// binary and in the host itself, each on a session of its own. Reported: the median and the
// 90th percentile of one turn on each road, and what the worker road adds.
//
// Target: the worker road adds under 5 ms per turn (medians). Exits with 1 when missed.
//
//   bench_engine_road [--turns N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "fakes/fake_provider.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  size_t turns = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::strtoul(argv[i + 1], nullptr, 10);

  char tmpl[] = "/tmp/qav-bench-engine-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const std::filesystem::path dir = tmpl;

  fakes::FakeProvider provider;
  provider.start();
  provider.set_default(fakes::FakeReply::with_text("ok"));
  auto host = state::Ctx::load_from(dir);
  host->role = state::Role::Desktop;
  host->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk", "m1", true}};
  host->ai_config.write_unchecked();
  host->config.lock()->auto_drive = false;
  host->config.write_unchecked();
  auto in_worker = session::Session::make("worker road");
  auto in_host = session::Session::make("host road");
  const std::string wid = in_worker.id, hid = in_host.id;
  host->sessions.lock()->sessions.push_back(std::move(in_worker));
  host->sessions.lock()->sessions.push_back(std::move(in_host));
  session::persist(*host);

  if (auto sink = worker::start_event_sink(host); !sink) {
    std::fprintf(stderr, "event sink: %s\n", sink.error().c_str());
    return 2;
  }
  worker::HostOptions options;
  options.executable = QAV_BINARY;
  if (auto r = worker::ensure_spawned(host, options); !r) {
    std::fprintf(stderr, "worker: %s\n", r.error().c_str());
    return 2;
  }

  auto one = [&](bool worker_road) {
    host->worker_active = worker_road;
    const auto t0 = Clock::now();
    auto r = engine::chat_auto(host, worker_road ? wid : hid, "ping", {});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "turn failed: %s\n", r.error().c_str());
      std::exit(2);
    }
    return ms;
  };
  for (int i = 0; i < 10; ++i) (void)one(i % 2 == 0);  // warm both roads
  std::vector<double> w, h;
  for (size_t i = 0; i < turns; ++i) {
    w.push_back(one(true));
    h.push_back(one(false));
  }
  worker::kill_child(*host);
  host->worker_active = false;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double wm = at(w, 0.5), hm = at(h, 0.5);
  std::printf("%zu turns per road      median      p90\n", turns);
  std::printf("through the worker   %7.2f ms  %7.2f ms\n", wm, at(w, 0.9));
  std::printf("in the host          %7.2f ms  %7.2f ms\n", hm, at(h, 0.9));
  std::printf("worker road adds %.2f ms per turn (ratio %.2f)\n", wm - hm, wm / hm);
  const bool ok = wm - hm < 5.0;
  std::printf("target (adds < 5 ms): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
