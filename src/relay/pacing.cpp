#include "relay/pacing.hpp"

#include <algorithm>
#include <vector>

#include "config/config.hpp"
#include "state/ctx.hpp"
#include "util/task.hpp"

namespace relay {

double charge(BwTable& table, std::string_view key, uint64_t n, uint32_t kbps, BwClock::time_point now) {
  const double rate = double(kbps) * 1024.0;
  const double capacity = 2.0 * rate;
  auto& buckets = table.buckets;
  if (buckets.size() > kPruneAbove) {
    std::vector<std::string> idle;
    for (const auto& [k, b] : buckets) {
      if (std::chrono::duration_cast<std::chrono::seconds>(now - b.last).count() > kIdleSecs) idle.push_back(k);
    }
    for (const auto& k : idle) buckets.erase(k);
  }
  auto it = buckets.find(std::string(key));
  if (it == buckets.end()) it = buckets.emplace(std::string(key), BwBucket{capacity, now}).first;
  BwBucket& b = it->second;
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last).count());
  b.tokens = std::min(b.tokens + elapsed * rate, capacity) - double(n);
  b.last = now;
  return b.tokens < 0 ? -b.tokens / rate : 0.0;
}

void pace_user_bw(state::Ctx& ctx, std::string_view key, uint64_t n, std::stop_token stop, const PaceHooks& hooks) {
  if (n == 0) return;
  const uint32_t kbps = ctx.config.with([](const config::Config& c) { return c.relay_kbps_per_user; });
  if (kbps == 0) return;
  const auto now = hooks.now ? hooks.now() : BwClock::now();
  const double wait = ctx.relay_buckets.with([&](BwTable& t) { return charge(t, key, n, kbps, now); });
  if (wait <= 0) return;
  const std::chrono::duration<double> d(std::min(wait, kLongestWaitSecs));
  if (hooks.sleep) {
    hooks.sleep(d, stop);
  } else {
    util::sleep_for(stop, d);
  }
}

}  // namespace relay
