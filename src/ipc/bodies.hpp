#pragma once
// The bodies of the window's commands, joined to the dispatcher's table. Each family of commands
// has its register function; register_bodies() calls them all. A command whose family is not
// built yet keeps no body and answers that it is not available.
#include <functional>
#include <memory>

#include "commands/settings.hpp"
#include "commands/remote.hpp"

namespace state {
class Ctx;
}

namespace ipc {

class Dispatcher;
class App;

// Sub-agent count, memory use, headless flag and tool statistics.
void register_process_bodies(Dispatcher& d);
// The MCP servers this system is a client of.
void register_mcp_bodies(Dispatcher& d);

// Providers, AI parameters, model lists, context metrics, compression and the connectivity test.
void register_provider_bodies(Dispatcher& d);

// The tool list, tool registration and invocation, and script runs.
void register_tool_bodies(Dispatcher& d);
// The language runtimes.
void register_runtime_bodies(Dispatcher& d);
// The settings views. `register_hotkey` registers the configured hotkey; the desktop passes its
// own, a process without a window none (the setting is then only stored).
void register_settings_bodies(Dispatcher& d, commands::HotkeyRegistrar register_hotkey = {});
// Chat turns and their interruption, tool approvals, background shells and sub-agents.
void register_chat_bodies(Dispatcher& d);
// Audit, overview and diagnostics; the command-line link, elevation, opening paths and links,
// saving copies, port checks, web pages and uploaded documents.
void register_system_bodies(Dispatcher& d);
// Listing, switching and rescanning the plug-ins.
void register_plugin_bodies(Dispatcher& d);
// Sessions, memories, skills, goals, to-do items and the autopilot switch.
void register_session_bodies(Dispatcher& d);
// Remote access: network information, pairing QR code and the remote-access settings.
// save_remote_config restarts the HTTP API through `restart` (empty: no API runs here, the
// configured address is reported) and then calls `after_restart`.
void register_remote_bodies(Dispatcher& d, commands::ApiRestart restart = {}, std::function<void()> after_restart = {});

// The update check and download (the install is the desktop's: it restarts the application).
void register_update_bodies(Dispatcher& d);

// Every family above.
void register_bodies(Dispatcher& d);

// A dispatcher with every body registered.
std::shared_ptr<Dispatcher> make_dispatcher(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<App> app = nullptr);

}  // namespace ipc
