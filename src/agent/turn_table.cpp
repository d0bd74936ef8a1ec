#include "agent/turn_table.hpp"

namespace agent {

bool TurnTable::busy(std::string_view session_id) const {
  std::lock_guard lock(busy_mu_);
  return busy_.contains(session_id);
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
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(table.flags_mu_);
  table.flags_.insert_or_assign(std::string(session_id), flag);
  return flag;
}

void clear_interrupt(TurnTable& table, std::string_view session_id, const StopFlag& flag) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it != table.flags_.end() && it->second == flag) table.flags_.erase(it);
}

bool interrupted(TurnTable& table, std::string_view session_id) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  return it != table.flags_.end() && it->second->load();
}

bool request_stop(TurnTable& table, std::string_view session_id) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) return false;
  it->second->store(true);
  return true;
}

InterruptGuard::InterruptGuard(std::shared_ptr<TurnTable> table, std::string session_id)
    : table_(std::move(table)), id_(std::move(session_id)), flag_(register_interrupt(*table_, id_)) {}

InterruptGuard::~InterruptGuard() { clear_interrupt(*table_, id_, flag_); }

}  // namespace agent
