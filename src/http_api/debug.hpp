#pragma once
// The HTTP API's debug routes, for a developer outside the window: the state of this process,
// its sessions (brought up to date with "sessions.json" first), goals (re-read from disk first),
// MCP servers with their imported tools and a session's system prompt; and three actions: stop a
// session's turn, change runtime settings, quit the application. The gate keeps them off the
// relay channel. Any thread; each store is copied under its own lock, one at a time.
#include <functional>

#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// Ends the application once the quit route has recorded "app.quit" and marked the exit as
// expected for the guardian: installs a staged update (once for all quit paths), ends the
// process with 0 at most 1.5 s later and asks the shell to exit. The desktop provides it.
using QuitApp = std::function<void()>;

// GET "/api/debug/state": the process summary (providers, tools, MCP servers, sessions, memories,
// skills, usage counters, remote settings, guardian, version, pid, data directory).
net::ServerResponse debug_state(state::Ctx& ctx);
// GET "/api/debug/sessions": {"active", "sessions": [{"created", "id", "messages", "preview",
// "title", "updated"}]}.
net::ServerResponse debug_sessions(state::Ctx& ctx);
// GET "/api/debug/sessions/{id}": the whole session; 404 {"error": "session not found"}.
net::ServerResponse debug_session_detail(state::Ctx& ctx, const net::ServerRequest& req);
// GET "/api/debug/goals": {"goals", "todos"}.
net::ServerResponse debug_goals(state::Ctx& ctx);
// GET "/api/debug/mcp": {"servers": [...]} with each server's imported tools by their names there.
net::ServerResponse debug_mcp(state::Ctx& ctx);
// GET "/api/debug/system_prompt?session_id=": {"system_prompt"} in the text-protocol form.
net::ServerResponse debug_system_prompt(state::Ctx& ctx, const std::map<std::string, std::string>& query);

// POST "/api/debug/interrupt" {"session_id"}: {"id", "interrupted"}; 400 {"error": "lose session_id"}.
net::ServerResponse debug_interrupt(state::Ctx& ctx, const net::ServerRequest& req);
// POST "/api/debug/config": applies the members it knows (clamped, typed, the rest ignored),
// saves "config.json" (and "ai_config.json" when "active_provider" is a string), records
// "debug.config" with the names of the settings it changed; {"tool_loop_max", "word_repeat_max"}.
// A change that either file cannot hold is refused with 413 {"error"}; a refused provider switch
// leaves the settings saved to "config.json" before it as they are.
net::ServerResponse debug_config(state::Ctx& ctx, const net::ServerRequest& req);
// POST "/api/debug/quit": records "app.quit" (actor "remote"), marks the exit as expected, then
// `quit`; {"quitting": true}. Without `quit` the process cannot end itself here: 501.
net::ServerResponse debug_quit(state::Ctx& ctx, const QuitApp& quit);

}  // namespace http_api
