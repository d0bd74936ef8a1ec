// The desktop shell's functions, forwarded to the desktop module (platform/desktop_module.hpp).
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "platform/desktop_module.hpp"

namespace platform {

namespace {

using Entry = const DesktopModule* (*)();

const DesktopModule* g_replacement = nullptr;

Result<const DesktopModule*> open_module() {
  if (g_replacement) return g_replacement;
  // A program that links the toolkit code in exports the entry itself.
  auto entry = reinterpret_cast<Entry>(::dlsym(RTLD_DEFAULT, kDesktopModuleEntry));
  if (!entry) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("{} could not be loaded: {}", kDesktopModuleFile, ec.message());
    const std::string path = (exe.parent_path() / kDesktopModuleFile).string();
    // Stays open for the life of the process.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return fail("{} could not be loaded: {}", kDesktopModuleFile, why ? why : "unknown error");
    }
    entry = reinterpret_cast<Entry>(::dlsym(lib, kDesktopModuleEntry));
    if (!entry) return fail("{} could not be loaded: it has no {}", kDesktopModuleFile, kDesktopModuleEntry);
  }
  const DesktopModule* m = entry();
  if (!m || m->size != sizeof(DesktopModule) || std::strcmp(m->version, QAV_VERSION) != 0)
    return fail("{} could not be loaded: it belongs to another build", kDesktopModuleFile);
  return m;
}

// The module's table, or fails with why it is missing.
template <class F>
auto with_module(F&& f) -> decltype(f(std::declval<const DesktopModule&>())) {
  auto m = desktop_module();
  if (!m) return std::unexpected(m.error());
  return f(**m);
}

}  // namespace

Result<const DesktopModule*> desktop_module() {
  static const Result<const DesktopModule*> loaded = open_module();
  return loaded;
}

void use_desktop_module(const DesktopModule* module) { g_replacement = module; }

bool shell_supported() { return true; }

Result<void> init_toolkit() {
  return with_module([](const DesktopModule& m) { return m.init_toolkit(); });
}
Result<void> create_window(const WindowSpec& spec) {
  return with_module([&](const DesktopModule& m) { return m.create_window(spec); });
}
bool window_exists(std::string_view label) {
  auto m = desktop_module();
  return m && (*m)->window_exists(label);
}
Result<bool> window_visible(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.window_visible(label); });
}
Result<void> window_show(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.window_show(label); });
}
Result<void> window_hide(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.window_hide(label); });
}
Result<void> window_unminimize(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.window_unminimize(label); });
}
Result<void> window_focus(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.window_focus(label); });
}
Result<void> window_set_transparent(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.window_set_transparent(label); });
}
Result<void> webview_set_transparent(std::string_view label) {
  return with_module([&](const DesktopModule& m) { return m.webview_set_transparent(label); });
}
Result<std::unique_ptr<TrayIcon>> create_tray(const TraySpec& spec) {
  return with_module([&](const DesktopModule& m) { return m.create_tray(spec); });
}
Result<void> hotkey_unregister_all() {
  // Nothing was registered when the toolkit never came.
  auto m = desktop_module();
  return m ? (*m)->hotkey_unregister_all() : Result<void>{};
}
Result<void> hotkey_register(const std::string& accelerator, std::function<void()> on_press) {
  return with_module([&](const DesktopModule& m) { return m.hotkey_register(accelerator, std::move(on_press)); });
}
Result<void> notify_init(const std::string& app_name) {
  return with_module([&](const DesktopModule& m) { return m.notify_init(app_name); });
}
Result<void> notify_show(const std::string& summary, const std::string& body) {
  return with_module([&](const DesktopModule& m) { return m.notify_show(summary, body); });
}
void save_dialog(const std::string& title, const std::string& name, std::function<void(SaveChoice)> done) {
  auto m = desktop_module();
  if (!m) {
    done(fail("{}", m.error()));
    return;
  }
  (*m)->save_dialog(title, name, std::move(done));
}

}  // namespace platform
