#pragma once
// The desktop toolkit (GTK, WebKitGTK, the tray, hotkey and notification libraries, well over a
// hundred shared libraries in all) lives in a module of its own, "libqav-desktop.so" beside the
// executable, opened the first time a desktop facility is used. The terminal, the worker and
// the other modes never load it. The functions of platform/shell.hpp go through this table.
//
// The module and the executable are built together from one tree: the table is checked by its
// size and the version, not kept compatible across builds.
#include <functional>
#include <memory>

#include "platform/shell.hpp"

namespace ipc {
class App;
class Dispatcher;
}  // namespace ipc
namespace state {
class Ctx;
}

namespace platform {

struct DesktopModule {
  size_t size;          // sizeof(DesktopModule) as the module was built
  const char* version;  // QAV_VERSION of the module
  Result<void> (*init_toolkit)();
  Result<void> (*create_window)(const WindowSpec&);
  bool (*window_exists)(std::string_view);
  Result<bool> (*window_visible)(std::string_view);
  Result<void> (*window_show)(std::string_view);
  Result<void> (*window_hide)(std::string_view);
  Result<void> (*window_unminimize)(std::string_view);
  Result<void> (*window_focus)(std::string_view);
  Result<void> (*window_set_transparent)(std::string_view);
  Result<void> (*webview_set_transparent)(std::string_view);
  Result<std::unique_ptr<TrayIcon>> (*create_tray)(const TraySpec&);
  Result<void> (*hotkey_unregister_all)();
  Result<void> (*hotkey_register)(const std::string&, std::function<void()>);
  Result<void> (*notify_init)(const std::string&);
  Result<void> (*notify_show)(const std::string&, const std::string&);
  // An application handle whose window work runs on the toolkit's main thread.
  std::shared_ptr<ipc::App> (*main_loop_app)(std::function<void(int)> exit);
  // Attaches the window's command bridge to `view`; dropping the handle detaches it. Null when
  // it cannot be attached.
  std::shared_ptr<void> (*attach_bridge)(WebKitWebView* view, std::shared_ptr<ipc::Dispatcher> dispatcher,
                                         std::shared_ptr<state::Ctx> ctx);
  void (*save_dialog)(const std::string&, const std::string&, std::function<void(SaveChoice)>);
};

// The module's table, opened once per process (any thread). A program that has the toolkit
// code linked in (the test suites) uses its own copy; otherwise "libqav-desktop.so" is opened
// from the executable's folder. Error: why it could not be opened.
Result<const DesktopModule*> desktop_module();

// Puts `module` in place of the toolkit's for the rest of the process (the UI test mode's
// recording shell). Only before the first use of a desktop facility.
void use_desktop_module(const DesktopModule* module);

// The module's one exported name.
inline constexpr const char* kDesktopModuleEntry = "qav_desktop_module";
inline constexpr const char* kDesktopModuleFile = "libqav-desktop.so";

}  // namespace platform
