#pragma once
// Process-wide bookkeeping of sub-agents: the set of sessions in which a sub-agent runs, the
// counter of running sub-agents, the stop request and the "subagent-lifecycle" event. Nothing
// here is saved; every function is safe to call from any thread and waits only for a mutex.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace state {
class Ctx;
}

namespace registry {

using util::json::Json;

// Sub-agents running in this process. The value before a sub-agent's raise is its "depth".
inline std::atomic<uint64_t> SUBAGENT_DEPTH{0};

// Raises SUBAGENT_DEPTH for its lifetime and remembers the value before the raise, so that the
// counter falls again on every path out of a sub-agent's run.
class SubagentDepth {
 public:
  SubagentDepth() : depth_(SUBAGENT_DEPTH.fetch_add(1)) {}
  ~SubagentDepth() { SUBAGENT_DEPTH.fetch_sub(1); }
  SubagentDepth(const SubagentDepth&) = delete;
  SubagentDepth& operator=(const SubagentDepth&) = delete;
  uint64_t depth() const { return depth_; }

 private:
  uint64_t depth_;
};

// The sub-agent session set (ids compared exactly).
void register_sub_session(std::string_view session_id);
void unregister_sub_session(std::string_view session_id);
bool is_sub_session(std::string_view session_id);

// Sets the stop flag of the session's running turn, sub-agent or not; false when it has none.
bool stop_subagent(state::Ctx& ctx, std::string_view session_id);

// The "subagent-lifecycle" payload: phase, session_id, parent (null when none), title, depth,
// at (local time), then the members of `extra` when it is an object, replacing equal names.
Json subagent_payload(std::string_view phase, std::string_view session_id, std::optional<std::string_view> parent,
                      std::string_view title, uint64_t depth, std::optional<Json> extra);

// Sends subagent_payload(...) as "subagent-lifecycle" to the front ends.
void emit_subagent(state::Ctx& ctx, std::string_view phase, std::string_view session_id,
                   std::optional<std::string_view> parent, std::string_view title, uint64_t depth,
                   std::optional<Json> extra);

}  // namespace registry
