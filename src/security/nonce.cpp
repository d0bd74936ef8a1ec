#include "security/nonce.hpp"

namespace security {

void NonceCache::drop_stale_order() {
  std::erase_if(order_, [&](const auto& p) {
    auto it = seen_.find(p.first);
    return it == seen_.end() || it->second != p.second;
  });
}

bool NonceCache::fresh_at(const std::string& nonce, Clock::time_point now) {
  if (auto it = seen_.find(nonce); it != seen_.end() && now - it->second < lifetime_) return false;
  if (seen_.size() >= capacity_) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second >= lifetime_; });
    drop_stale_order();
  }
  seen_[nonce] = now;
  order_.emplace_back(nonce, now);
  while (seen_.size() > hard_cap_ && !order_.empty()) {
    auto [old, at] = std::move(order_.front());
    order_.pop_front();
    if (auto it = seen_.find(old); it != seen_.end() && it->second == at) seen_.erase(it);
  }
  // Renewals below the capacity never purge, so stale pairs would pile up without this.
  if (order_.size() > 2 * seen_.size() + 64) drop_stale_order();
  return true;
}

}  // namespace security
