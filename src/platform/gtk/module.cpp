// The entry of the desktop module: the toolkit's functions as one table.
#include "platform/desktop_module.hpp"
#include "platform/gtk/bridge.hpp"

namespace platform::gtk {

Result<void> init_toolkit();
Result<void> create_window(const WindowSpec& spec);
bool window_exists(std::string_view label);
Result<bool> window_visible(std::string_view label);
Result<void> window_show(std::string_view label);
Result<void> window_hide(std::string_view label);
Result<void> window_unminimize(std::string_view label);
Result<void> window_focus(std::string_view label);
Result<void> window_set_transparent(std::string_view label);
Result<void> webview_set_transparent(std::string_view label);
Result<std::unique_ptr<TrayIcon>> create_tray(const TraySpec& spec);
Result<void> hotkey_unregister_all();
Result<void> hotkey_register(const std::string& accelerator, std::function<void()> on_press);
Result<void> notify_init(const std::string& app_name);
Result<void> notify_show(const std::string& summary, const std::string& body);
void save_dialog(const std::string& title, const std::string& name, std::function<void(SaveChoice)> done);

namespace {

std::shared_ptr<void> attach_bridge_handle(WebKitWebView* view, std::shared_ptr<ipc::Dispatcher> dispatcher,
                                           std::shared_ptr<state::Ctx> ctx) {
  auto bridge = attach_bridge(view, std::move(dispatcher), std::move(ctx));
  if (!bridge) return nullptr;
  // The deleter is the module's own: the executable never sees the bridge's type.
  return std::shared_ptr<void>(bridge.release(), [](void* b) { delete static_cast<Bridge*>(b); });
}

const DesktopModule kTable{
    sizeof(DesktopModule), QAV_VERSION, init_toolkit, create_window, window_exists, window_visible, window_show,
    window_hide, window_unminimize, window_focus, window_set_transparent, webview_set_transparent, create_tray,
    hotkey_unregister_all, hotkey_register, notify_init, notify_show, main_loop_app, attach_bridge_handle,
    save_dialog};

}  // namespace

}  // namespace platform::gtk

extern "C" __attribute__((visibility("default"))) const platform::DesktopModule* qav_desktop_module() {
  return &platform::gtk::kTable;
}
