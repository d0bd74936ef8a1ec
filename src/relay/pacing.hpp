#pragma once
// Bandwidth pacing of relayed answers: before a body or a streamed piece goes to the relay, its
// bytes are charged to the token bucket of its pacing key (rate relay_kbps_per_user × 1024
// bytes/s, two seconds' worth of capacity); a charge that leaves a debt waits it off, at most
// 55 s at a time. Any thread; the table lock is never held across the wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "relay/bw_table.hpp"

namespace state {
class Ctx;
}

namespace relay {

using BwClock = std::chrono::steady_clock;

inline constexpr size_t kPruneAbove = 512;          // buckets before idle ones are dropped
inline constexpr int64_t kIdleSecs = 600;           // whole seconds since the last charge
inline constexpr double kLongestWaitSecs = 55.0;    // one wait is cut to this

// One charge of `n` bytes to `key` at `now` with a rate of `kbps` (> 0): prunes the table when it
// holds more than kPruneAbove buckets, refills and charges the bucket, and returns the wait in
// seconds (0 when the bucket stays non-negative), before the 55 s cut.
double charge(BwTable& table, std::string_view key, uint64_t n, uint32_t kbps, BwClock::time_point now);

// The clock and the sleep of pace_user_bw; the defaults are the steady clock and an
// interruptible sleep. Tests pass a fake pair.
struct PaceHooks {
  std::function<BwClock::time_point()> now;
  std::function<void(std::chrono::duration<double>, std::stop_token)> sleep;
};

// Returns when `n` bytes of `key` may be sent (at once for n = 0 or a rate of 0). Never fails;
// `stop` cuts the wait short.
void pace_user_bw(state::Ctx& ctx, std::string_view key, uint64_t n, std::stop_token stop = {},
                  const PaceHooks& hooks = {});

}  // namespace relay
