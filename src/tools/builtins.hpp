#pragma once
// Every built-in tool's handler of a process: the registry's own (plans, to-dos, tool and skill
// management, history, the desktop tools) and this module's file, shell, delivery and sub-agent
// tools. The registry dispatches to whatever is installed and knows none of them.
namespace state {
class Ctx;
}

namespace tools {

// Installs into the context every built-in handler that this build has; each handler reads the
// configuration switches and stores through the context it is called with. Called once at
// start-up (and by tests); calling it again reinstalls the same handlers.
void install_builtin_handlers(state::Ctx& ctx);

}  // namespace tools
