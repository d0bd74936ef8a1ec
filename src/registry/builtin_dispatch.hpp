#pragma once
// The built-in tool dispatcher: registry::invoke hands every tool of the built-in kind to
// builtin_invoke, which picks the handler by its exact name (no trimming, no case folding, no
// "builtin." prefix) and returns its outcome unchanged. It adds nothing of its own: no audit
// record, no statistics, no event. Handlers are looked up in the context's Backends, where
// tools::install_builtin_handlers puts them at start-up; tests may replace one with set_builtin_handler.
//
// Any number of calls may run at once on any threads. A handler that waits (a desktop job, a
// child process) returns "Tool call cancelled" when `stop` is triggered.
#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "registry/backends.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace registry {

// The handler names of the 20 built-in tools, in the order of the built-in table.
inline constexpr std::array<std::string_view, 20> kBuiltinHandlers = {
    "shell",     "shell_log",   "write_file",       "read_file",       "plan",  "plan_update", "todo_write",
    "edit",      "add_tool",    "sub_agent",        "delete_tool",     "truncate_history",     "compact_history",
    "skill",     "send_file",   "view_image",       "draw_diagram",    "screen", "mouse",      "keyboard"};

// Whether `handler` is exactly one of kBuiltinHandlers.
bool is_builtin_handler(std::string_view handler);

// Runs the handler named exactly `handler`: "Unknown builtin handler `{}`" for any other name;
// a known handler that this process has not installed answers "The built-in tool `{}` is not
// available in this build yet".
Result<util::json::Json> builtin_invoke(state::Ctx& ctx, std::string_view handler, const util::json::Json& params,
                                        std::string_view invoked_by, const std::optional<std::string>& session_id,
                                        std::stop_token stop = {});

// Installs into the context the handlers of this module (builtin_handlers.hpp and the desktop
// tools); tools::install_builtin_handlers adds the tools' own. Calling it again reinstalls them.
void install_registry_handlers(state::Ctx& ctx);

}  // namespace registry
