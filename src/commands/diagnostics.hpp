#pragma once
// The audit view, the dashboard and the diagnostics page of the window: the audit log listed,
// cleared and pruned, the stores counted, and a report on the process, its data directory and
// the health of tools, guardian and crash log. Any thread; each call takes one store lock at a
// time, except the diagnostics, which count sessions and tools under both (sessions first).
#include <cstddef>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// {"entries": every audit record, newest first}.
util::json::Json list_audit(state::Ctx& ctx);
// Empties the log, then records the clearing: {"cleared": true}.
util::json::Json clear_audit(state::Ctx& ctx);
// Removes the records with `id` and records that: {"deleted": true}; "记录不存在" otherwise.
Result<util::json::Json> delete_audit_entry(state::Ctx& ctx, std::string_view id);
// Counts of the stores, remote access, whether a provider has a key, the autopilot switch.
util::json::Json get_overview(state::Ctx& ctx);
// The process, its data directory (the 15 files in order), the tools failing most, the
// guardian's state and the newest crash records.
util::json::Json get_diagnostics(state::Ctx& ctx);
// The window's page has loaded: audited, nothing else.
void ui_mounted(state::Ctx& ctx);

// The files of the data directory the diagnostics report on, in order.
inline constexpr std::string_view kDiagnosticFiles[] = {
    "config.json",     "ai_config.json", "tools.json",  "runtimes.json",    "skills.json",
    "memories.json",   "sessions.json",  "goals.json",  "todos.json",       "mcp_servers.json",
    "audit.json",      "tool_stats.json", "guardian.json", "guardian.log", "crash.log"};
inline constexpr size_t kWorstToolsMax = 5;
inline constexpr size_t kCrashTailMax = 5;

// "linux x86_64": the operating system and processor architecture this program was built for.
std::string_view build_platform();

}  // namespace commands
