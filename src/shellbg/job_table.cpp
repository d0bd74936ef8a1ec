#include "shellbg/job_table.hpp"

namespace shellbg {

bool JobTable::start(std::string name, std::move_only_function<void(std::stop_token)> fn) {
  auto tasks = tasks_.lock();
  if (stop_.stop_requested()) return false;
  std::erase_if(*tasks, [](const util::Task& t) { return t.done(); });
  tasks->push_back(util::spawn(std::move(name), [fn = std::move(fn), tok = stop_.get_token()]() mutable { fn(tok); }));
  return true;
}

void JobTable::shutdown() {
  stop_.request_stop();
  std::vector<util::Task> tasks;
  tasks.swap(*tasks_.lock());
  for (const auto& t : tasks) t.wait();
}

}  // namespace shellbg
