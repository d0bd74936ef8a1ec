#pragma once
// The replay guard of signed requests: remembers each accepted nonce for its lifetime. Expired
// entries are purged once the map reaches its capacity; a hard cap above that bounds memory
// under a flood of valid nonces by forgetting the oldest first. Not thread-safe by itself; the
// shared context keeps it behind a lock.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace security {

class NonceCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity`: size at which expired entries are purged. `hard_cap` (at least 1): the most
  // entries ever kept.
  explicit NonceCache(size_t capacity = 8192, std::chrono::seconds lifetime = std::chrono::seconds(120),
                      size_t hard_cap = 65536)
      : capacity_(capacity), hard_cap_(hard_cap == 0 ? 1 : hard_cap), lifetime_(lifetime) {}

  // True when `nonce` was not accepted within the lifetime (and records it); false on a replay.
  bool fresh(const std::string& nonce) { return fresh_at(nonce, Clock::now()); }
  bool fresh_at(const std::string& nonce, Clock::time_point now);

  size_t size() const { return seen_.size(); }
  size_t capacity() const { return capacity_; }
  size_t hard_cap() const { return hard_cap_; }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  void drop_stale_order();

  size_t capacity_;
  size_t hard_cap_;
  std::chrono::seconds lifetime_;
  std::unordered_map<std::string, Clock::time_point> seen_;
  // Acceptance order for the hard cap. A pair whose nonce was purged or renewed since is stale;
  // stale pairs are dropped when found and whenever they outnumber the live ones.
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

}  // namespace security
