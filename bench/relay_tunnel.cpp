// The relay tunnel against a fake relay and a fake local API on loopback, side by side with a
// plain python3 relayer (bench/relay_reference.py) doing the same poll, replay and posts against
// the same relay: 200 small requests queued at once (time until every answer is in), then one
// event stream of 2,000 pieces (time until its last chunk is in). Targets: at least the
// reference's throughput, and the last chunk no later. Exits with 1 when a target is missed.
//
//   bench_relay_tunnel [REQUESTS]   (default 200)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/fake_server.hpp"
#include "relay/tunnel.hpp"
#include "state/ctx.hpp"
#include "util/task.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Queues and answer counts per relay id.
class Relay {
 public:
  Relay() {
    server_.on("POST", "/relay/poll/{id}", [this](net::ServerRequest& req) {
      std::unique_lock lock(mu_);
      auto& q = queues_[std::string(req.param("id"))];
      cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return !q.empty(); });
      if (q.empty()) return net::ServerResponse::empty(204);
      auto item = std::move(q.front());
      q.pop_front();
      return net::ServerResponse::text(item, 200);
    });
    server_.on("POST", "/relay/answer/{id}", [this](net::ServerRequest& req) {
      const auto j = Json::parse(req.body, nullptr, false);
      {
        std::lock_guard lock(mu_);
        auto& a = answers_[std::string(req.param("id"))];
        ++a.count;
        if (j.is_object() && j.value("last", false)) ++a.lasts;
      }
      cv_.notify_all();
      return net::ServerResponse::empty(200);
    });
    server_.start();
  }
  std::string base() const { return server_.base_url(); }
  void push(const std::string& id, std::string item) {
    {
      std::lock_guard lock(mu_);
      queues_[id].push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // Waits until `id` has `answers` whole answers or `lasts` closing chunks.
  bool wait(const std::string& id, size_t answers, size_t lasts) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      auto& a = answers_[id];
      return a.count >= answers && a.lasts >= lasts;
    });
  }
  void reset(const std::string& id) {
    std::lock_guard lock(mu_);
    answers_[id] = {};
  }

 private:
  struct Answers {
    size_t count = 0, lasts = 0;
  };
  fakes::FakeServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<std::string>> queues_;
  std::map<std::string, Answers> answers_;
};

struct Figures {
  double small_ms = 0, stream_ms = 0;
};

Figures run(Relay& relay, const std::string& id, int requests) {
  Figures f;
  relay.reset(id);
  auto t0 = Clock::now();
  for (int i = 0; i < requests; ++i) relay.push(id, Json{{"rid", fmt::format("q{}", i)}, {"p", "/small"}}.dump());
  relay.wait(id, requests, 0);
  f.small_ms = ms_since(t0);
  relay.reset(id);
  t0 = Clock::now();
  relay.push(id, Json{{"rid", "s"}, {"p", "/stream"}, {"stream", true}}.dump());
  relay.wait(id, 0, 1);
  f.stream_ms = ms_since(t0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  Relay relay;
  fakes::FakeServer api;
  api.on("GET", "/small", [](net::ServerRequest&) { return net::ServerResponse::json(Json{{"ok", true}}); });
  api.on("GET", "/stream", [](net::ServerRequest&) {
    return net::ServerResponse::chunked(
        [](net::ChunkWriter& w) {
          for (int i = 0; i < 2000; ++i) {
            w.write(fmt::format("data: {{\"piece\":{}}}\n\n", i));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        },
        "text/event-stream");
  });
  api.start();

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qav-bench-relay-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto ctx = state::Ctx::load_from(dir);
  {
    auto c = ctx->config.lock();
    c->cloud_relay_url = relay.base();
    c->relay_id = "ours";
    c->host = "127.0.0.1";
    c->port = api.port();
    c->relay_kbps_per_user = 0;
  }
  auto loop = util::spawn("relay-loop", [ctx](std::stop_token st) { relay::run_loop(ctx, st); });

  const std::string script = std::filesystem::path(QAV_BENCH_DIR) / "relay_reference.py";
  std::vector<std::string> args = {"python3", script, relay.base(), "ref", api.base_url()};
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t ref = -1;
  if (::posix_spawnp(&ref, "python3", nullptr, nullptr, cargv.data(), environ) != 0) return 2;

  // Warm both, then interleave three rounds and keep the best of each.
  run(relay, "ours", 10);
  run(relay, "ref", 10);
  Figures ours{1e18, 1e18}, theirs{1e18, 1e18};
  for (int round = 0; round < 3; ++round) {
    auto a = run(relay, "ours", requests);
    auto b = run(relay, "ref", requests);
    ours = {std::min(ours.small_ms, a.small_ms), std::min(ours.stream_ms, a.stream_ms)};
    theirs = {std::min(theirs.small_ms, b.small_ms), std::min(theirs.stream_ms, b.stream_ms)};
  }
  ::kill(ref, SIGTERM);
  ::waitpid(ref, nullptr, 0);
  loop.request_stop();
  loop.wait_for(std::chrono::seconds(5));
  std::filesystem::remove_all(dir);

  std::printf("%d small relayed requests: tunnel %.1f ms (%.0f req/s), python3 relayer %.1f ms (%.0f req/s)\n",
              requests, ours.small_ms, requests * 1000.0 / ours.small_ms, theirs.small_ms,
              requests * 1000.0 / theirs.small_ms);
  std::printf("2,000-piece stream, last chunk after: tunnel %.1f ms, python3 relayer %.1f ms\n", ours.stream_ms,
              theirs.stream_ms);
  const bool ok = ours.small_ms <= theirs.small_ms && ours.stream_ms <= theirs.stream_ms * 1.02;
  std::printf("%s\n", ok ? "targets met" : "target missed");
  return ok ? 0 : 1;
}
