#pragma once
// The window operations the page may ask for through the bridge under reserved names, and the
// window's notifications to the page. GTK main thread only.
//
//   "app:version"                         -> "0.6.22"
//   "window:minimize" | "window:maximize" | "window:unmaximize" | "window:toggle_maximize"
//   "window:close"                        the close request: the main window hides
//   "window:is_maximized"                 -> bool
//   "window:outer_position"               -> {x, y}           physical pixels, frame included
//   "window:outer_size"                   -> {width, height}  physical pixels, frame included
//   "window:current_monitor" | "window:primary_monitor" -> monitor or null
//   "window:available_monitors"           -> [monitor]
//        monitor: {name, position:{x,y}, size:{width,height}, workArea:{position, size}, scaleFactor}
//   "window:set_position" {x, y}          physical pixels
//   "window:start_dragging"               moves the window with the pressed pointer
//   "window:set_focus"
//   "window:set_translucent" {translucent}  whether the page draws translucent surfaces: the
//                                         view composites its layers (and blurs) only then
// Every other "window:" name (show, hide, set_size, ...) is refused, and so is every reserved
// name in a window not labelled "main". Notifications (bridge events):
//   "window:moved" {x, y}    "window:focus" bool
//   "window:file-drop" {type: "enter"|"over"|"leave"|"drop", paths: [..] (drop), position: {x, y}}
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/dispatcher.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace platform::gtk::window_ops {

inline constexpr std::string_view kGrantedLabel = "main";

// Whether `name` is one of the reserved names ("app:" or "window:").
bool reserved(std::string_view name);

// Runs a reserved call for the window that holds `view`.
ipc::Answer call(WebKitWebView* view, std::string_view window_label, std::string_view name, const ipc::Json& args);

// Watches the window of `view` (moves, focus) and the view (file drags) and hands each
// notification to `emit`; dropping the handle stops it.
std::shared_ptr<void> watch(WebKitWebView* view, std::function<void(const std::string&, const ipc::Json&)> emit);

}  // namespace platform::gtk::window_ops
