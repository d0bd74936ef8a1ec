#pragma once
// The table of relay pacing buckets: one token bucket per pacing key (the outside client's
// address as the relay reported it, or the relay id). The context owns one behind its own lock,
// so it outlives restarts of the HTTP API and of the relay loop.
#include <chrono>
#include <string>
#include <unordered_map>

namespace relay {

struct BwBucket {
  double tokens = 0;  // bytes available; negative is a debt
  std::chrono::steady_clock::time_point last{};
};

struct BwTable {
  std::unordered_map<std::string, BwBucket> buckets;
};

}  // namespace relay
