#pragma once
// The sub-agents of a process: the sessions in which a sub-agent runs and how many run now.
// Nothing here is saved; every member is safe from any thread and waits only for a mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "util/guarded.hpp"

namespace registry {

class SubagentTable {
 public:
  // Session ids compared exactly.
  util::Guarded<std::set<std::string, std::less<>>> sessions;
  // Sub-agents running now. The value before a sub-agent's raise is its "depth".
  std::atomic<uint64_t> depth{0};
};

// Raises the table's depth for its lifetime and remembers the value before the raise, so that
// the counter falls again on every path out of a sub-agent's run.
class SubagentDepth {
 public:
  explicit SubagentDepth(SubagentTable& table) : table_(table), depth_(table.depth.fetch_add(1)) {}
  ~SubagentDepth() { table_.depth.fetch_sub(1); }
  SubagentDepth(const SubagentDepth&) = delete;
  SubagentDepth& operator=(const SubagentDepth&) = delete;
  uint64_t depth() const { return depth_; }

 private:
  SubagentTable& table_;
  uint64_t depth_;
};

}  // namespace registry
