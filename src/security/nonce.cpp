#include "security/nonce.hpp"

namespace security {

bool NonceCache::fresh_at(const std::string& nonce, Clock::time_point now) {
  if (auto it = seen_.find(nonce); it != seen_.end() && now - it->second < lifetime_) return false;
  if (seen_.size() >= capacity_) {
    std::erase_if(seen_, [&](const auto& kv) { return now - kv.second >= lifetime_; });
    std::erase_if(order_, [&](const auto& p) {
      auto it = seen_.find(p.first);
      return it == seen_.end() || it->second != p.second;
    });
  }
  seen_[nonce] = now;
  order_.emplace_back(nonce, now);
  while (seen_.size() > hard_cap_ && !order_.empty()) {
    auto [old, at] = std::move(order_.front());
    order_.pop_front();
    if (auto it = seen_.find(old); it != seen_.end() && it->second == at) seen_.erase(it);
  }
  return true;
}

}  // namespace security
