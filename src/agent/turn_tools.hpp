#pragma once
// The three tools that the turn carries out itself rather than through the registry:
// "run_script" runs a piece of code once with a registered runtime, "add_memory" keeps a
// long-term memory (source "ai"), "memory" fetches one memory in full. A call reaches them from
// agent::execute_tool_call when its trimmed name equals one of the names byte for byte.
//
// Each handler takes the context and the call's parameters; a member of another JSON type than
// the one read counts as missing. Any thread; no lock is held across a wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace agent {

using util::json::Json;

inline constexpr std::string_view kRunScriptTool = "run_script";
inline constexpr std::string_view kAddMemoryTool = "add_memory";
inline constexpr std::string_view kMemoryTool = "memory";

// Whether `name` is one of the turn's own tools (exact comparison).
bool is_turn_tool(std::string_view name);

// Runs "runtime" and "code" with script_runtime::run on a thread of its own, handing it "params"
// (any value, {} when missing), and waits for it at most its limit (tool_timeout_secs, 0 → 1,
// at most 600) plus `grace`. Audited as "script.run". A stop returns "Tool call cancelled" at
// once and ends the program too: its process group is killed and its temporary folder removed.
Result<Json> run_script_tool(const std::shared_ptr<state::Ctx>& ctx, const Json& params, std::stop_token stop = {},
                             std::chrono::milliseconds grace = std::chrono::seconds(5));

// Keeps "content" (trimmed; blank is refused) with "kind" (default "raw") and source "ai";
// answers {"saved": content as given}.
Result<Json> add_memory_tool(state::Ctx& ctx, const Json& params);

// The memory whose id equals "id" with ASCII letter case ignored, as
// {"content", "id", "kind", "source", "ts"}.
Result<Json> memory_tool(state::Ctx& ctx, const Json& params);

}  // namespace agent
