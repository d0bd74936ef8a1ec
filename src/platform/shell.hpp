#pragma once
// The desktop shell's toolkit: the main window with its web view, the tray indicator, the
// global hotkey and desktop notifications. The Linux backend is GTK 3 with WebKitGTK 4.1,
// ayatana-appindicator, keybinder (X11 only) and libnotify; a build without desktop support has
// stand-ins that fail with "this build of QAV has no desktop support".
//
// Everything here runs on the main thread, the one that runs the GLib loop of app::Shell (GTK
// shares it), after init_toolkit(). Errors are texts; nothing here ends the process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/serve.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace platform {

// Whether this build has the desktop shell at all.
bool shell_supported();

// Starts the toolkit once (later calls return the first answer). Fails when no display opens.
Result<void> init_toolkit();

// ---- Main window ------------------------------------------------------------------------------

// How one of the window's URI schemes answers a request: `path` is the path after the host
// (still percent-encoded), `range` the request's Range header or "". Runs on the main thread.
using SchemeServe = std::function<assets::Response(std::string_view path, std::string_view range)>;

struct WindowSpec {
  std::string label;  // how the window is found again ("main")
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;
  // Icon pixels, RGBA 8 bits per channel, rows without padding; empty: none.
  std::vector<uint8_t> icon_rgba;
  int icon_size = 0;
  // The application's URI scheme ("qav"), what it serves and the page the view opens. Both
  // schemes are secure and CORS-enabled; the view never navigates off the first one.
  std::string scheme;
  SchemeServe resources;
  std::string url;
  // The scheme of local files ("qav-asset") and what it serves; empty: none.
  std::string asset_scheme;
  SchemeServe asset_files;
  // What the window and its view show until the page draws ("#rrggbb"); empty: the toolkit's
  // own colour.
  std::string background;
  // Without the window manager's frame: the page draws its own title bar.
  bool decorated = true;
  // Web requests of the view go out without any proxy.
  bool no_proxy = false;
  // A close request of the window: the close is always cancelled, then this runs.
  std::function<void()> on_close_request;
  // Called once with the web view, before the page loads (the IPC bridge attaches here).
  std::function<void(WebKitWebView*)> on_view_created;
};

// Creates and shows the window. The view stays on the application's scheme: a navigation of the
// top frame elsewhere is refused.
Result<void> create_window(const WindowSpec& spec);

bool window_exists(std::string_view label);
Result<bool> window_visible(std::string_view label);
Result<void> window_show(std::string_view label);
Result<void> window_hide(std::string_view label);
Result<void> window_unminimize(std::string_view label);
Result<void> window_focus(std::string_view label);
// Fully transparent background of the window, then of its web view.
Result<void> window_set_transparent(std::string_view label);
Result<void> webview_set_transparent(std::string_view label);

// ---- Tray indicator -----------------------------------------------------------------------------

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void> set_menu(const std::vector<MenuEntry>& entries) = 0;
  // The indicator's title, which panels show as its tooltip.
  virtual Result<void> set_title(const std::string& title) = 0;
};

struct TraySpec {
  std::string id;
  std::string icon_path;  // a PNG file
  std::string title;
  std::vector<MenuEntry> menu;
  std::function<void(const std::string& id)> on_menu;
  // The indicator's secondary activation (a middle click); indicators have no primary click.
  std::function<void()> on_secondary_activate;
};

Result<std::unique_ptr<TrayIcon>> create_tray(const TraySpec& spec);

// ---- Global hotkey ----------------------------------------------------------------------------

// Removes every hotkey registered through hotkey_register.
Result<void> hotkey_unregister_all();
// Grabs `accelerator` (GTK form: "<Alt><Shift>q") on the X display; `on_press` runs on the main
// thread at each press. Fails without an X display (Wayland) or when the grab is refused.
Result<void> hotkey_register(const std::string& accelerator, std::function<void()> on_press);

// ---- Notifications ----------------------------------------------------------------------------

Result<void> notify_init(const std::string& app_name);
Result<void> notify_show(const std::string& summary, const std::string& body);

// ---- Save dialog -------------------------------------------------------------------------------

// The outcome of a save dialog: the chosen path, or none when it was cancelled.
using SaveChoice = Result<std::optional<std::filesystem::path>>;

// Shows the native save dialog titled `title` with the file name `name` filled in (no start
// folder, no filter) and returns at once; `done` runs once on the main thread with the outcome.
// Fails (through `done`) when the toolkit has no display.
void save_dialog(const std::string& title, const std::string& name, std::function<void(SaveChoice)> done);

}  // namespace platform
