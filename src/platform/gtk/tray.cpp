// The tray indicator on ayatana-appindicator (StatusNotifierItem with a dbusmenu), the global
// hotkey on keybinder (X11 key grabs) and notifications on libnotify.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace platform::gtk {

namespace gtk_tray {

struct Callbacks {
  std::function<void(const std::string&)> on_menu;
  std::function<void()> on_secondary;
};

void on_item(GtkMenuItem* item, gpointer data) {
  auto* cb = static_cast<Callbacks*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qav-id"));
  if (id && cb->on_menu) cb->on_menu(id);
}

// The indicator's secondary activation (a middle click) activates a menu item of the
// indicator's own menu: an item of ours that hosts never list (see set_menu).
void on_secondary(GtkWidget*, gpointer data) {
  auto* cb = static_cast<Callbacks*>(data);
  if (cb->on_secondary) cb->on_secondary();
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Registers the indicator's item with every status notifier watcher that appears, when the
// indicator itself has not. The indicator asks for the session bus and watches the watcher's
// name at the same time; when the name's answer comes first (a loaded machine), it builds its
// watcher proxy without a connection and never registers. Hosts take a repeated registration
// as one, as they do each time the indicator's menu is replaced.
class WatcherLink {
 public:
  WatcherLink(AppIndicator* ind, std::string item_path)
      : ind_(ind), path_(std::move(item_path)), cancel_(g_cancellable_new()) {
    handler_ = g_signal_connect(ind_, "connection-changed", G_CALLBACK(on_connection_changed), this);
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this);
  }
  ~WatcherLink() {
    // Calls still under way end as cancelled and do not touch this object.
    g_cancellable_cancel(cancel_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (timer_) g_source_remove(timer_);
    g_signal_handler_disconnect(ind_, handler_);
    g_object_unref(cancel_);
    if (conn_) g_object_unref(conn_);
  }
  WatcherLink(const WatcherLink&) = delete;
  WatcherLink& operator=(const WatcherLink&) = delete;

 private:
  // The indicator normally registers within milliseconds; a check a second after the watcher
  // appears, repeated while it fails, leaves it that time.
  static constexpr guint kCheckMs = 1000;
  static constexpr int kMaxTries = 60;

  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    // Without a session bus (or once cancelled) there is nothing to do: the indicator falls back
    // on its own.
    GDBusConnection* conn = g_bus_get_finish(res, nullptr);
    if (!conn) return;
    auto* self = static_cast<WatcherLink*>(data);
    self->conn_ = conn;
    self->watch_ = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                                  on_vanished, self, nullptr);
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<WatcherLink*>(data);
    self->owner_ = owner;
    self->tries_ = 0;
    self->schedule();
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<WatcherLink*>(data);
    self->owner_.clear();
    self->registered_.clear();
  }
  // The indicator's own registration was answered.
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<WatcherLink*>(data);
    if (connected && !self->owner_.empty()) self->registered_ = self->owner_;
  }

  bool done() const { return owner_.empty() || registered_ == owner_ || tries_ >= kMaxTries; }

  void schedule() {
    if (timer_ || busy_ || done()) return;
    timer_ = g_timeout_add(kCheckMs, on_timer, this);
  }

  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<WatcherLink*>(data);
    self->timer_ = 0;
    if (self->done()) return G_SOURCE_REMOVE;
    ++self->tries_;
    self->busy_ = true;
    // The item must be on the bus before a watcher is told of it (the indicator puts it there
    // once it has its connection): asked of ourselves through the bus, as a watcher would ask.
    g_dbus_connection_call(self->conn_, g_dbus_connection_get_unique_name(self->conn_), self->path_.c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancel_, on_item_seen, self);
    return G_SOURCE_REMOVE;
  }

  // Finishes a call; false (and `data` not to be touched) when it was cancelled.
  static bool finish(GObject* src, GAsyncResult* res, bool& ok) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (v) g_variant_unref(v);
    ok = err == nullptr;
    const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (err) g_error_free(err);
    return !cancelled;
  }

  static void on_item_seen(GObject* src, GAsyncResult* res, gpointer data) {
    bool ok = false;
    if (!finish(src, res, ok)) return;
    auto* self = static_cast<WatcherLink*>(data);
    if (!ok || self->done()) {
      self->busy_ = false;
      self->schedule();
      return;
    }
    // Sent to the watcher that is there now, so that an answer says which one holds the item.
    self->asked_ = self->owner_;
    g_dbus_connection_call(self->conn_, self->asked_.c_str(), "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->path_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancel_, on_registered, self);
  }

  static void on_registered(GObject* src, GAsyncResult* res, gpointer data) {
    bool ok = false;
    if (!finish(src, res, ok)) return;
    auto* self = static_cast<WatcherLink*>(data);
    self->busy_ = false;
    if (ok) self->registered_ = self->asked_;
    self->schedule();
  }

  AppIndicator* ind_;
  std::string path_;
  GDBusConnection* conn_ = nullptr;
  GCancellable* cancel_ = nullptr;
  guint watch_ = 0;
  guint timer_ = 0;
  gulong handler_ = 0;
  std::string owner_;       // the watcher's unique name while one is there
  std::string registered_;  // the watcher known to hold the item
  std::string asked_;       // the watcher a registration was last sent to
  int tries_ = 0;
  bool busy_ = false;
};

// Where the indicator puts its item on the bus: its id with every character but letters and
// digits made '_'.
std::string item_path(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

class Indicator final : public TrayIcon {
 public:
  Indicator(AppIndicator* ind, std::unique_ptr<Callbacks> cb, const std::string& id)
      : ind_(ind), cb_(std::move(cb)), link_(std::make_unique<WatcherLink>(ind, item_path(id))) {}
  ~Indicator() override {
    link_.reset();
    g_object_unref(ind_);
  }

  Result<void> set_menu(const std::vector<MenuEntry>& entries) override {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* target = nullptr;
    for (const auto& e : entries) {
      GtkWidget* item = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.label.c_str());
      if (!e.separator) {
        g_object_set_data_full(G_OBJECT(item), "qav-id", g_strdup(e.id.c_str()), g_free);
        gtk_widget_set_sensitive(item, e.enabled);
        g_signal_connect(item, "activate", G_CALLBACK(on_item), cb_.get());
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // The indicator takes its own reference; the previous menu goes with it.
    if (cb_->on_secondary) {
      // The indicator activates only a visible item of its menu; this one is visible inside a
      // submenu whose own item stays hidden, so hosts never list either.
      GtkWidget* holder = gtk_menu_item_new_with_label("toggle");
      GtkWidget* sub = gtk_menu_new();
      target = gtk_menu_item_new_with_label("toggle");
      gtk_widget_show(target);
      g_signal_connect(target, "activate", G_CALLBACK(on_secondary), cb_.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), target);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), holder);
    }
    app_indicator_set_menu(ind_, GTK_MENU(menu));
    // The target must belong to the menu in use, so it follows every rebuild.
    if (target) app_indicator_set_secondary_activate_target(ind_, target);
    return {};
  }

  Result<void> set_title(const std::string& title) override {
    app_indicator_set_title(ind_, title.c_str());
    return {};
  }

 private:
  AppIndicator* ind_;
  std::unique_ptr<Callbacks> cb_;
  std::unique_ptr<WatcherLink> link_;
};

struct Hotkey {
  std::string accel;
  std::function<void()> on_press;
};

Hotkey*& current_hotkey() {
  static Hotkey* h = nullptr;
  return h;
}

// A held hotkey acts once, as a press does elsewhere: the X server repeats a held key's press
// (GDK asks it not to send releases in between; without that, each repeat is a release and a
// press of one time), and each repeat would toggle the window again. Repeats are told by the
// server's times of the events, never by when they are read: a loop that stalls (a busy
// machine) reads a held key's queued repeats long after its press.
// The release of a grabbed key comes to the grab's root window; should it be missed, a press
// more than a second after the last one, longer than any repeat's gap, counts again.
struct HeldKey {
  bool down = false;
  guint32 last_press = 0;    // the server's time of the last press or repeat
  guint32 last_release = 0;  // and of the last release
};

HeldKey& held_key() {
  static HeldKey k;
  return k;
}

GdkFilterReturn watch_key_release(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<XEvent*>(xevent);
  if (e->type == KeyRelease) {
    held_key().down = false;
    held_key().last_release = static_cast<guint32>(e->xkey.time);
  }
  return GDK_FILTER_CONTINUE;
}

void on_hotkey(const char*, void* data) {
  constexpr guint32 kRepeatGapMs = 1000;
  HeldKey& k = held_key();
  // The time of the key event being handled; the server's clock is in milliseconds and wraps,
  // so times are compared by their difference.
  const guint32 t = keybinder_get_current_event_time();
  const bool repeat = t != GDK_CURRENT_TIME &&
                      ((k.down && t - k.last_press < kRepeatGapMs) || (k.last_release != 0 && t == k.last_release));
  k.down = true;
  k.last_press = t;
  if (repeat) return;
  auto* h = static_cast<Hotkey*>(data);
  if (h->on_press) h->on_press();
}

bool x11_display() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
}

}  // namespace gtk_tray

Result<std::unique_ptr<TrayIcon>> create_tray(const TraySpec& spec) {
  using namespace gtk_tray;
  std::filesystem::path icon(spec.icon_path);
  const std::string theme_dir = icon.parent_path().string();
  // The indicator's fallback to a plain status icon (taken when no status notifier watcher is
  // known in time, as on a loaded machine) looks for its theme folder in GTK's icon search path
  // and reads past the path's end when it is not there. So the folder is put there first, and
  // no folder at all is given when there is none.
  if (!theme_dir.empty()) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gtk_icon_theme_append_search_path(theme, theme_dir.c_str());
    std::error_code ec;
    const auto real = std::filesystem::canonical(theme_dir, ec).string();
    if (!ec && real != theme_dir) gtk_icon_theme_append_search_path(theme, real.c_str());
  }
  AppIndicator* ind = app_indicator_new_with_path(spec.id.c_str(), icon.stem().c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  theme_dir.empty() ? nullptr : theme_dir.c_str());
  if (!ind) return fail("cannot create the tray indicator");
  auto cb = std::make_unique<Callbacks>();
  cb->on_menu = spec.on_menu;
  cb->on_secondary = spec.on_secondary_activate;
  auto tray = std::make_unique<Indicator>(ind, std::move(cb), spec.id);
  if (auto r = tray->set_menu(spec.menu); !r) return fail(r.error());
  app_indicator_set_title(ind, spec.title.c_str());
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

Result<void> hotkey_unregister_all() {
  using namespace gtk_tray;
  Hotkey*& h = current_hotkey();
  if (!h) return {};
  if (x11_display()) keybinder_unbind_all(h->accel.c_str());
  delete h;
  h = nullptr;
  return {};
}

Result<void> hotkey_register(const std::string& accelerator, std::function<void()> on_press) {
  using namespace gtk_tray;
  if (!x11_display() || !keybinder_supported())
    return fail("全局快捷键需要 X11 显示，当前会话没有（Wayland 下无法注册）");
  static bool inited = false;
  if (!inited) {
    keybinder_init();
    // Raw matching: the key code with exactly the named modifiers, so that "<Alt><Shift>q"
    // fires for Alt+Shift+Q whatever symbol Shift turns the key into.
    keybinder_set_use_cooked_accelerators(FALSE);
    gdk_window_add_filter(gdk_get_default_root_window(), watch_key_release, nullptr);
    inited = true;
  }
  auto* h = new Hotkey{accelerator, std::move(on_press)};
  if (!keybinder_bind(accelerator.c_str(), on_hotkey, h)) {
    delete h;
    return fail("快捷键 {} 无法注册（可能已被其他程序占用）", accelerator);
  }
  if (current_hotkey()) {
    keybinder_unbind_all(current_hotkey()->accel.c_str());
    delete current_hotkey();
  }
  current_hotkey() = h;
  return {};
}

Result<void> notify_init(const std::string& app_name) {
  if (notify_is_initted() || ::notify_init(app_name.c_str())) return {};
  return fail("cannot start desktop notifications");
}

Result<void> notify_show(const std::string& summary, const std::string& body) {
  if (!notify_is_initted()) return fail("desktop notifications are not started");
  NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  bool ok = notify_notification_show(n, &err);
  std::string msg = err ? err->message : "";
  if (err) g_error_free(err);
  g_object_unref(n);
  if (!ok) return fail(msg.empty() ? "notification not shown" : msg);
  return {};
}

}  // namespace platform::gtk
