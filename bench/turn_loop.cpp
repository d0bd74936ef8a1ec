// The turn loop's own cost: a turn of 20 tool rounds and a final answer against the fake
// provider, which answers at once, with a built-in tool that returns at once. The same 21
// provider rounds (the same system prompt, the same growing exchanges) are then timed alone; the
// difference, divided by the rounds, is what the loop adds per round (storing the round in the
// sessions' journal, folding it into "sessions.json" at the end, the tool threads, the guards). The two alternate; each figure is the median of the
// runs, with the range of the per-round figure. --load N keeps N threads spinning meanwhile (a
// loaded machine).
//
// Target: under 0.3 ms per round on top of the provider; with every flush to disk slowed to
// --flush-ms milliseconds (a preloaded shim, as on a slow disk), under 5 ms. Exits with 1 when
// missed.
//
//   bench_turn [--runs R] [--flush-ms MS] [--load N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/turn.hpp"
#include "ai/native_round.hpp"
#include "ai/settings_store.hpp"
#include "ai/system_prompt.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
constexpr int kRounds = 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void script(fakes::FakeProvider& fake) {
  for (int i = 0; i < kRounds; ++i) fake.push(fakes::FakeReply::with_tool("noop", Json{{"i", i}}, "Working."));
  fake.push(fakes::FakeReply::with_text("Done."));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int flush_ms = -1;
  int load = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0) load = std::max(0, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--flush-ms") == 0) flush_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  if (flush_ms >= 0 && !std::getenv("QAV_BENCH_FLUSH_MS")) {
    // Again, with the shim that slows the flushes preloaded.
    ::setenv("QAV_BENCH_FLUSH_MS", std::to_string(flush_ms).c_str(), 1);
    ::setenv("LD_PRELOAD", QAV_SLOW_FSYNC, 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 2;
  }

  const auto dir = std::filesystem::temp_directory_path() / ("qav-bench-turn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ctx = state::Ctx::load_from(dir);
  auto front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  fakes::FakeProvider fake;
  fake.start();
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-bench", "m1", true}};
  {
    auto cfg = ctx->config.lock();
    cfg->tool_approval = "allow_all";
    cfg->tool_loop_max = 0;
  }
  // Handlers are looked up by the built-in table's names: the tool borrows one.
  ctx->tools.lock()->push_back(registry::ToolDef{"builtin.noop", "noop", "Does nothing.", Json::object(),
                                                 registry::kind::Builtin{"compact_history"}, "system", "t", true});
  registry::set_builtin_handler(*ctx, "compact_history",
                                [](state::Ctx&, const Json&, const std::string&, const std::optional<std::string>&,
                                   std::stop_token) -> Result<Json> { return Json("ok"); });

  std::atomic<bool> spinning{load > 0};
  std::vector<std::thread> spinners;
  for (int i = 0; i < load; ++i)
    spinners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (spinning.load(std::memory_order_relaxed)) x = x + 1;
    });

  std::vector<double> turn_ms, provider_ms, per_round_ms;
  for (int r = 0; r < runs; ++r) {
    auto s = session::Session::make("bench");
    const std::string sid = s.id;
    ctx->sessions.lock()->sessions.push_back(std::move(s));
    // Saved as creating a session saves it: the turn then journals its messages from the first.
    session::persist(*ctx);

    script(fake);
    auto t0 = Clock::now();
    auto out = agent::run_turn(ctx, sid, "go", {});
    turn_ms.push_back(ms_since(t0));
    if (!out || out->messages.size() != kRounds + 2) {
      std::fprintf(stderr, "turn failed: %s\n", out ? "wrong message count" : out.error().c_str());
      return 2;
    }

    // The same provider rounds alone, with the same system prompt and growing exchanges: what
    // each request carries costs the same on both sides.
    script(fake);
    std::vector<ai::ChatMessage> msgs = {ai::ChatMessage::system(ai::system_prompt_mode(*ctx, sid, true)),
                                         ai::ChatMessage::user("go")};
    std::vector<ai::ToolExchange> exchanges;
    t0 = Clock::now();
    for (int i = 0; i <= kRounds; ++i) {
      auto round = ai::chat_native_round_stream(*ctx, msgs, {}, exchanges, [](ai::NativeEvent) {});
      if (!round) return 2;
      if (!round->calls.empty()) {
        ai::ToolExchange ex;
        ex.calls = round->calls;
        ex.results.push_back(ai::ToolResult{Json("ok"), true});
        exchanges.push_back(std::move(ex));
      }
    }
    provider_ms.push_back(ms_since(t0));
    per_round_ms.push_back((turn_ms.back() - provider_ms.back()) / (kRounds + 1));
  }
  spinning.store(false);
  for (auto& t : spinners) t.join();

  const double turn = median(turn_ms);
  const double provider = median(provider_ms);
  const double per_round = (turn - provider) / (kRounds + 1);
  const double target = flush_ms >= 0 ? 5.0 : 0.3;
  std::sort(per_round_ms.begin(), per_round_ms.end());
  std::printf("turn of %d tool rounds: %.1f ms; provider rounds alone: %.1f ms; loop per round: %.3f ms "
              "(runs %.3f to %.3f; target < %.1f)",
              kRounds, turn, provider, per_round, per_round_ms.front(), per_round_ms.back(), target);
  if (flush_ms >= 0) std::printf("; each flush to disk slowed to %d ms", flush_ms);
  if (load > 0) std::printf("; %d threads spinning", load);
  std::printf("\n");
  fake.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return per_round < target ? 0 : 1;
}
