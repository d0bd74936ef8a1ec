#pragma once
// The tool definitions that native rounds offer, the pairing of calls with their results, and
// the one-line text form of native tool calls. The request bodies are the adapters' (round.hpp).
#include <string>
#include <utility>
#include <vector>

#include "ai/records.hpp"

namespace state {
class Ctx;
}

namespace ai {

// The enabled tools that the configuration allows, then "run_script", "add_memory" and
// "memory" unless a listed tool already has that name. Each is {"name","description","parameters"}.
std::vector<Json> native_tool_defs(state::Ctx& ctx);

// The three fixed definitions, in order.
std::vector<Json> fixed_tool_defs();

// Appends [{"params":…,"tool":…},…] as one line to `text` (after a line feed when needed).
void append_calls_as_text(std::string& text, const std::vector<std::pair<std::string, Json>>& calls);

// The result paired with each call: a call without a result gets a failed one, so that no
// request carries an unanswered call.
std::vector<ToolResult> paired_results(const ToolExchange& ex);

}  // namespace ai
