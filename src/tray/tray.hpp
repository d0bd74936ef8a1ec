#pragma once
// The tray indicator ("qav-tray") and the global hotkey of the desktop application, and the
// window functions they call. The work is done on the main thread: refresh() and the window
// functions may be called from any thread (they queue their work there); register_hotkey off
// the main thread waits for the main thread's answer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "tray/status.hpp"
#include "util/result.hpp"

namespace app {
class Desktop;
struct TrayParts;
}

namespace tray {

// The functions below as the desktop's start-up calls them (app::install_desktop).
app::TrayParts parts();

// The status now, each part read under its own lock.
Status read_status(state::Ctx& ctx);
std::string status_signature(state::Ctx& ctx);

// The menu for the state now.
Result<std::vector<platform::MenuEntry>> build_menu(app::Desktop& app, state::Ctx& ctx);

// Writes the indicator's icon file, "icons/qav-tray.png" in the data directory: its path, or why
// it could not be written (the indicator then shows without a picture).
Result<std::string> write_icon_file(const std::filesystem::path& data_dir, const std::vector<uint8_t>& rgba,
                                    uint32_t size);

// Builds the menu and the indicator with its handlers, and starts the refresh task (every 4 s).
Result<void> create(app::Desktop& app, const std::shared_ptr<state::Ctx>& ctx);

// Queues one refresh: the title every time, the menu only when the status signature changed.
void refresh(app::Desktop& app);

void show_main_window(app::Desktop& app);
void toggle_main_window(app::Desktop& app);

// Replaces every registered hotkey by the configured one (hotkey_show, trimmed; empty: none).
// A refused or unreadable hotkey is audited as "hotkey.register_failed" and returned.
Result<void> register_hotkey(app::Desktop& app);

}  // namespace tray
