#include "platform/gtk/window_ops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/version.hpp"

namespace platform::gtk::window_ops {

namespace {

using ipc::Answer;
using ipc::Json;

GtkWindow* window_of(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// The frame's rectangle in logical pixels (the inner one while the window is not mapped).
GdkRectangle frame_of(GtkWindow* w) {
  GdkRectangle r{};
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w)); g && gtk_widget_get_mapped(GTK_WIDGET(w))) {
    gdk_window_get_frame_extents(g, &r);
  } else {
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
  }
  return r;
}

Json xy(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json wh(int w, int h) { return Json{{"width", w}, {"height", h}}; }

Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle g{}, a{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &a);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", xy(g.x * s, g.y * s)},
              {"size", wh(g.width * s, g.height * s)},
              {"workArea", {{"position", xy(a.x * s, a.y * s)}, {"size", wh(a.width * s, a.height * s)}}},
              {"scaleFactor", s}};
}

Answer begin_drag(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Answer::failure("no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  return Answer::success(nullptr);
}

struct Watcher {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  std::function<void(const std::string&, const Json&)> emit;
  std::vector<std::pair<GObject*, gulong>> handlers;
  int last_x = INT32_MIN, last_y = INT32_MIN;
  bool dragging = false;

  ~Watcher() {
    for (auto [obj, id] : handlers) {
      g_signal_handler_disconnect(obj, id);
      g_object_unref(obj);
    }
  }
  void on(gpointer obj, const char* signal, GCallback cb) {
    handlers.emplace_back(G_OBJECT(g_object_ref(obj)), g_signal_connect(obj, signal, cb, this));
  }
  void drop_event(const char* type, int x, int y, Json paths = nullptr) {
    const int s = window ? std::max(1, gtk_widget_get_scale_factor(window)) : 1;
    Json p{{"type", type}, {"position", xy(x * s, y * s)}};
    if (!paths.is_null()) p["paths"] = std::move(paths);
    emit("window:file-drop", p);
  }
};

gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  GdkRectangle r = frame_of(GTK_WINDOW(w));
  const int s = scale_of(GTK_WINDOW(w));
  if (r.x != self->last_x || r.y != self->last_y) {
    self->last_x = r.x;
    self->last_y = r.y;
    self->emit("window:moved", xy(r.x * s, r.y * s));
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Watcher*>(data)->emit("window:focus", true);
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Watcher*>(data)->emit("window:focus", false);
  return FALSE;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  self->drop_event(self->dragging ? "over" : "enter", x, y);
  self->dragging = true;
  return FALSE;  // the view's own handling goes on
}
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  if (!self->dragging) return;
  self->dragging = false;
  self->drop_event("leave", 0, 0);
}
void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  gchar** uris = gtk_selection_data_get_uris(sel);
  if (!uris) return;
  Json paths = Json::array();
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  self->dragging = false;
  if (!paths.empty()) self->drop_event("drop", x, y, std::move(paths));
}

}  // namespace

bool reserved(std::string_view name) { return name.starts_with("app:") || name.starts_with("window:"); }

Answer call(WebKitWebView* view, std::string_view window_label, std::string_view name, const Json& args) {
  const std::string refused = fmt::format("{} not allowed", name);
  if (window_label != kGrantedLabel) return Answer::failure(refused);
  if (name == "app:version") return Answer::success(std::string(app::kVersion));
  GtkWindow* w = window_of(view);
  if (!w || !name.starts_with("window:")) return Answer::failure(refused);
  const std::string_view op = name.substr(7);
  const int s = scale_of(w);
  if (op == "minimize") {
    gtk_window_iconify(w);
  } else if (op == "maximize") {
    gtk_window_maximize(w);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(w);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (op == "close") {
    gtk_window_close(w);  // the window's delete handler turns this into a hide
  } else if (op == "is_maximized") {
    return Answer::success(gtk_window_is_maximized(w) != FALSE);
  } else if (op == "outer_position") {
    GdkRectangle r = frame_of(w);
    return Answer::success(xy(r.x * s, r.y * s));
  } else if (op == "outer_size") {
    GdkRectangle r = frame_of(w);
    return Answer::success(wh(r.width * s, r.height * s));
  } else if (op == "current_monitor") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return Answer::success(monitor_json(g ? gdk_display_get_monitor_at_window(d, g) : gdk_display_get_primary_monitor(d)));
  } else if (op == "primary_monitor") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return Answer::success(monitor_json(m));
  } else if (op == "available_monitors") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return Answer::success(std::move(all));
  } else if (op == "set_position") {
    if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
        !args["y"].is_number())
      return Answer::failure("window:set_position needs numbers x and y");
    gtk_window_move(w, static_cast<int>(args["x"].get<double>()) / s, static_cast<int>(args["y"].get<double>()) / s);
  } else if (op == "start_dragging") {
    return begin_drag(w);
  } else if (op == "set_focus") {
    gtk_window_present(w);
  } else if (op == "set_translucent") {
    if (!args.is_object() || !args.contains("translucent") || !args["translucent"].is_boolean())
      return Answer::failure("window:set_translucent needs a boolean translucent");
    // A blur of what lies behind an element is drawn only while the view composites its layers;
    // an opaque page is painted on the CPU, which keeps the web process small.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     args["translucent"].get<bool>()
                                                         ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else {
    return Answer::failure(refused);
  }
  return Answer::success(nullptr);
}

std::shared_ptr<void> watch(WebKitWebView* view, std::function<void(const std::string&, const Json&)> emit) {
  auto w = std::make_shared<Watcher>();
  w->view = view;
  w->emit = std::move(emit);
  if (GtkWindow* win = window_of(view)) {
    w->window = GTK_WIDGET(win);
    w->on(win, "configure-event", G_CALLBACK(on_configure));
    w->on(win, "focus-in-event", G_CALLBACK(on_focus_in));
    w->on(win, "focus-out-event", G_CALLBACK(on_focus_out));
  }
  w->on(view, "drag-motion", G_CALLBACK(on_drag_motion));
  w->on(view, "drag-leave", G_CALLBACK(on_drag_leave));
  w->on(view, "drag-data-received", G_CALLBACK(on_drag_data));
  return w;
}

}  // namespace platform::gtk::window_ops
