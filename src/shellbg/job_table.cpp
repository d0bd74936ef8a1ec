#include "shellbg/job_table.hpp"

namespace shellbg {

bool JobTable::start(std::string name, std::move_only_function<void(std::stop_token)> fn) {
  auto tasks = tasks_.lock();
  if (stop_.stop_requested()) return false;
  std::erase_if(*tasks, [](const util::Task& t) { return t.done(); });
  tasks->push_back(util::spawn(std::move(name), [fn = std::move(fn), tok = stop_.get_token()]() mutable { fn(tok); }));
  return true;
}

bool KeyedGate::enter(const std::string& key, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return !held_.contains(key); })) return false;
  held_.insert(key);
  return true;
}

void KeyedGate::leave(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }
  cv_.notify_all();
}

void JobTable::shutdown() {
  stop_.request_stop();
  std::vector<util::Task> tasks;
  tasks.swap(*tasks_.lock());
  for (const auto& t : tasks) t.wait();
}

}  // namespace shellbg
