#pragma once
// The sub-agents of a process: the sessions in which a sub-agent runs and how many run now.
// Nothing here is saved; every member is safe from any thread and waits only for a mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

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

// One running sub-agent's place in the table's count, taken only while fewer than a limit run
// (a compare-and-swap, so racing callers never push the count past it) and given back once when
// the slot goes away. Movable, so that a run's end guard can own it.
class SubagentSlot {
 public:
  // A slot when fewer than `limit` run now; otherwise none, with the count seen in `running`.
  static std::optional<SubagentSlot> take(SubagentTable& table, uint64_t limit, uint64_t& running) {
    uint64_t cur = table.depth.load();
    do {
      if (cur >= limit) {
        running = cur;
        return std::nullopt;
      }
    } while (!table.depth.compare_exchange_weak(cur, cur + 1));
    running = cur;
    return SubagentSlot(table, cur);
  }
  SubagentSlot(SubagentSlot&& o) noexcept : table_(std::exchange(o.table_, nullptr)), depth_(o.depth_) {}
  SubagentSlot& operator=(SubagentSlot&&) = delete;
  SubagentSlot(const SubagentSlot&) = delete;
  SubagentSlot& operator=(const SubagentSlot&) = delete;
  ~SubagentSlot() {
    if (table_) table_->depth.fetch_sub(1);
  }
  // The count before this slot was taken.
  uint64_t depth() const { return depth_; }

 private:
  SubagentSlot(SubagentTable& table, uint64_t depth) : table_(&table), depth_(depth) {}
  SubagentTable* table_;
  uint64_t depth_;
};

}  // namespace registry
