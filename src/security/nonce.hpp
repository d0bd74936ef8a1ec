#pragma once
// The replay guard of signed requests: remembers each accepted nonce for its lifetime.
// Not thread-safe by itself; the shared context keeps it behind a lock.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace security {

class NonceCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity`: size at which expired entries are purged. `hard_cap`: the most entries ever
  // kept; beyond it the oldest go first, so a flood of valid nonces cannot exhaust memory.
  explicit NonceCache(size_t capacity = 8192, std::chrono::seconds lifetime = std::chrono::seconds(120),
                      size_t hard_cap = 65536)
      : capacity_(capacity), hard_cap_(hard_cap), lifetime_(lifetime) {}

  // True when `nonce` was not accepted within the lifetime (and records it); false on a replay.
  bool fresh(const std::string& nonce) { return fresh_at(nonce, Clock::now()); }
  bool fresh_at(const std::string& nonce, Clock::time_point now);

  size_t size() const { return seen_.size(); }
  size_t capacity() const { return capacity_; }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  size_t capacity_;
  size_t hard_cap_;
  std::chrono::seconds lifetime_;
  std::unordered_map<std::string, Clock::time_point> seen_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;  // acceptance order, may hold stale pairs
};

}  // namespace security
