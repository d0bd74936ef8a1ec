#pragma once
// Bookkeeping of a process's sub-agents (the context's SubagentTable): the set of sessions in
// which a sub-agent runs, the stop request and the "subagent-lifecycle" event. Nothing here is
// saved; every function is safe to call from any thread and waits only for a mutex.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/subagent_table.hpp"
#include "util/json.hpp"

namespace state {
class Ctx;
}

namespace registry {

using util::json::Json;

// The sub-agent session set (ids compared exactly).
void register_sub_session(state::Ctx& ctx, std::string_view session_id);
void unregister_sub_session(state::Ctx& ctx, std::string_view session_id);
bool is_sub_session(state::Ctx& ctx, std::string_view session_id);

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
