#include "agent/turn_table.hpp"

#include <algorithm>

namespace agent {

bool TurnTable::busy(std::string_view session_id) const {
  std::lock_guard lock(busy_mu_);
  return busy_.contains(session_id);
}

size_t TurnTable::running_count() const {
  std::lock_guard lock(busy_mu_);
  return busy_.size();
}

bool TurnTable::any_busy() const {
  std::lock_guard lock(busy_mu_);
  return !busy_.empty();
}

TurnGuard& TurnGuard::operator=(TurnGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = std::move(other.id_);
  }
  return *this;
}

TurnGuard::~TurnGuard() { release(); }

void TurnGuard::release() noexcept {
  if (!table_) return;  // moved from
  {
    std::lock_guard lock(table_->busy_mu_);
    if (auto it = table_->busy_.find(id_); it != table_->busy_.end()) table_->busy_.erase(it);
  }
  table_.reset();
}

Result<TurnGuard> acquire_turn(std::shared_ptr<TurnTable> table, std::string_view session_id) {
  {
    std::lock_guard lock(table->busy_mu_);
    if (!table->busy_.emplace(session_id).second) return fail(std::string(kSessionBusy));
  }
  return TurnGuard(std::move(table), std::string(session_id));
}

StopFlag register_interrupt(TurnTable& table, std::string_view session_id) {
  auto flag = std::make_shared<StopSignal>();
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) it = table.flags_.emplace(std::string(session_id), std::vector<StopFlag>{}).first;
  it->second.push_back(flag);
  return flag;
}

void clear_interrupt(TurnTable& table, std::string_view session_id, const StopFlag& flag) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) return;
  std::erase(it->second, flag);
  if (it->second.empty()) table.flags_.erase(it);
}

bool interrupted(TurnTable& table, std::string_view session_id) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) return false;
  for (const auto& f : it->second)
    if (f->load()) return true;
  return false;
}

bool request_stop(TurnTable& table, std::string_view session_id) {
  std::vector<StopFlag> flags;
  {
    std::lock_guard lock(table.flags_mu_);
    auto it = table.flags_.find(session_id);
    if (it == table.flags_.end()) return false;
    flags = it->second;
  }
  // Setting a flag runs the stop callbacks of its token (streams, calls, scripts): never under
  // the table's lock, which some of them may want.
  for (const auto& f : flags) f->store(true);
  return true;
}

InterruptGuard::InterruptGuard(std::shared_ptr<TurnTable> table, std::string session_id)
    : table_(std::move(table)), id_(std::move(session_id)), flag_(register_interrupt(*table_, id_)) {}

InterruptGuard::~InterruptGuard() { clear_interrupt(*table_, id_, flag_); }

}  // namespace agent
