// Stand-ins of the desktop shell for a build without desktop support: every call says so.
#include "platform/shell.hpp"

namespace platform {

namespace {
constexpr const char* kNoShell = "this build of QAV has no desktop support";
}

bool shell_supported() { return false; }
Result<void> init_toolkit() { return fail(kNoShell); }
Result<void> create_window(const WindowSpec&) { return fail(kNoShell); }
bool window_exists(std::string_view) { return false; }
Result<bool> window_visible(std::string_view) { return fail(kNoShell); }
Result<void> window_show(std::string_view) { return fail(kNoShell); }
Result<void> window_hide(std::string_view) { return fail(kNoShell); }
Result<void> window_unminimize(std::string_view) { return fail(kNoShell); }
Result<void> window_focus(std::string_view) { return fail(kNoShell); }
Result<void> window_set_transparent(std::string_view) { return fail(kNoShell); }
Result<void> webview_set_transparent(std::string_view) { return fail(kNoShell); }
Result<std::unique_ptr<TrayIcon>> create_tray(const TraySpec&) { return fail(kNoShell); }
Result<void> hotkey_unregister_all() { return {}; }
Result<void> hotkey_register(const std::string&, std::function<void()>) { return fail(kNoShell); }
Result<void> notify_init(const std::string&) { return fail(kNoShell); }
Result<void> notify_show(const std::string&, const std::string&) { return fail(kNoShell); }
void save_dialog(const std::string&, const std::string&, std::function<void(SaveChoice)> done) { done(fail(kNoShell)); }

}  // namespace platform
