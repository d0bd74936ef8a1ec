// Two processes of the real binary on one data directory under a mixed load. Two hosts in this
// process each start a worker of the binary over the same folder; their chat turns go to sessions
// of their own and to sessions both write, and some turns make a plan (a goal with its to-do
// items), so every turn saves "sessions.json" and some "goals.json" and "todos.json" beside the
// other process's saves. Reported per binary: operations (turns) per second, the slowest 1 % of
// them (each saves its session at least twice, under the file lock the other process also
// takes), and the acknowledged messages missing from the file at the end. With --before, an
// earlier build runs the same load in alternation with this one and the ratios are printed.
//
// Target: this build no worse than 1.2x the earlier one in both figures. Exits with 1 when missed.
//
//   bench_shared_load [--seconds S] [--rounds R] [--before /path/to/an/earlier/qav]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Figures {
  double ops_per_s = 0;
  double p99_ms = 0;
  double median_ms = 0;
  size_t ops = 0, failed = 0, lost = 0;
};

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Figures run(const std::string& binary, std::chrono::seconds length) {
  char tmpl[] = "/tmp/qav-bench-shared-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  const std::filesystem::path dir = tmpl;
  fakes::FakeProvider provider;
  provider.start();
  provider.set_default(fakes::FakeReply::with_text("ok"));
  {
    auto first = state::Ctx::load_from(dir);
    first->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk", "m1", true}};
    first->ai_config.write_unchecked();
    {
      auto c = first->config.lock();
      c->auto_drive = false;
      c->tool_approval = "allow_all";
    }
    first->config.write_unchecked();
  }
  worker::HostOptions options;
  options.executable = binary;
  std::vector<std::shared_ptr<state::Ctx>> hosts;
  for (int h = 0; h < 2; ++h) {
    auto host = state::Ctx::load_from(dir);
    host->role = state::Role::Desktop;
    if (auto sink = worker::start_event_sink(host); !sink) {
      std::fprintf(stderr, "event sink: %s\n", sink.error().c_str());
      return {};
    }
    if (auto r = worker::ensure_spawned(host, options); !r) {
      std::fprintf(stderr, "worker of %s: %s\n", binary.c_str(), r.error().c_str());
      return {};
    }
    host->worker_active = true;
    hosts.push_back(host);
  }

  std::mutex mu;
  std::vector<double> latencies;
  std::map<std::string, std::vector<std::string>> said;
  size_t failed = 0;
  std::atomic<uint64_t> serial{0};
  const auto until = Clock::now() + length;
  std::vector<std::thread> load;
  for (size_t h = 0; h < hosts.size(); ++h)
    for (int t = 0; t < 2; ++t)
      load.emplace_back([&, h, t] {
        for (int n = 0; Clock::now() < until; ++n) {
          const uint64_t k = serial.fetch_add(1);
          // Half the turns go to sessions both processes write.
          const std::string sid = n % 2 ? "shared-" + std::to_string(n % 3)
                                        : "own-" + std::to_string(h) + "-" + std::to_string(t);
          const std::string text = "m" + std::to_string(k);
          if (k % 8 == 0)
            provider.push(fakes::FakeReply::with_tool(
                "plan", {{"goal", "goal " + std::to_string(k)}, {"steps", {"step " + std::to_string(k)}}}));
          const auto t0 = Clock::now();
          auto r = worker::post_worker(*hosts[h], "/w/chat", json{{"session_id", sid}, {"message", text}}, options);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          std::lock_guard g(mu);
          if (!r) {  // mostly a turn refused because the same host already runs one on the session
            if (failed++ == 0) std::fprintf(stderr, "first failed turn: %s\n", r.error().c_str());
            continue;
          }
          latencies.push_back(ms);
          said[sid].push_back(text);
        }
      });
  const auto start = Clock::now();
  for (auto& t : load) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& host : hosts) worker::kill_child(*host);

  Figures out;
  out.ops = latencies.size();
  out.failed = failed;
  out.ops_per_s = static_cast<double>(latencies.size()) / seconds;
  out.p99_ms = at(latencies, 0.99);
  out.median_ms = at(latencies, 0.5);
  // Acknowledged user messages missing from the file. A session keeps its newest 200 messages
  // and a turn leaves 2 to 4, so only the newest 50 turns of each are looked for.
  auto text = util::read_file(dir / "sessions.json");
  json file = json::parse(text.value_or("{}"), nullptr, false);
  std::map<std::string, std::vector<std::string>> stored;
  if (file.is_object())
    for (const auto& s : file.value("sessions", json::array()))
      for (const auto& m : s.value("messages", json::array()))
        if (m.value("role", "") == "user") stored[s.value("id", "")].push_back(m.value("content", ""));
  for (const auto& [sid, texts] : said) {
    const auto& have = stored[sid];
    for (size_t i = texts.size() > 50 ? texts.size() - 50 : 0; i < texts.size(); ++i)
      out.lost += std::find(have.begin(), have.end(), texts[i]) == have.end();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

void print(const char* name, const Figures& f) {
  std::printf("%-8s %8.1f ops/s  median %7.2f ms  slowest 1%% %8.2f ms  (%zu turns, %zu failed, %zu lost)\n", name,
              f.ops_per_s, f.median_ms, f.p99_ms, f.ops, f.failed, f.lost);
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 15, rounds = 2;
  std::string before;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--before") == 0) before = argv[i + 1];
  }
  std::vector<Figures> now, then;
  for (long r = 0; r < std::max(1L, rounds); ++r) {
    now.push_back(run(QAV_BINARY, std::chrono::seconds(seconds)));
    print("this", now.back());
    if (!before.empty()) {
      then.push_back(run(before, std::chrono::seconds(seconds)));
      print("before", then.back());
    }
  }
  auto total = [](const std::vector<Figures>& v) {
    Figures t;
    std::vector<double> p99, median;
    for (const auto& f : v) {
      t.ops_per_s += f.ops_per_s / static_cast<double>(v.size());
      p99.push_back(f.p99_ms);
      median.push_back(f.median_ms);
      t.ops += f.ops;
      t.failed += f.failed;
      t.lost += f.lost;
    }
    t.p99_ms = at(p99, 0.5);
    t.median_ms = at(median, 0.5);
    return t;
  };
  const Figures a = total(now);
  print("this:", a);
  if (before.empty()) return 0;
  const Figures b = total(then);
  print("before:", b);
  const double slower = b.ops_per_s / std::max(a.ops_per_s, 1e-9), tail = a.p99_ms / std::max(b.p99_ms, 1e-9);
  std::printf("throughput: before/this %.2fx; slowest 1%%: this/before %.2fx (target: both at most 1.2x)\n", slower,
              tail);
  return slower <= 1.2 && tail <= 1.2 ? 0 : 1;
}
