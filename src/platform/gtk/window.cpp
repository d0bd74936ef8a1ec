// The main window on GTK 3 with a WebKitGTK 4.1 view of the application's own URI scheme.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "app/version.hpp"
#include "assets/local_files.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/shell.hpp"

namespace platform::gtk {

namespace gtk_window {

struct Entry {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void()> on_close;
  std::string scheme;
};

// Windows by label; main thread only.
std::map<std::string, Entry, std::less<>>& windows() {
  static auto* m = new std::map<std::string, Entry, std::less<>>();
  return *m;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* label = static_cast<std::string*>(data);
  auto it = windows().find(*label);
  if (it != windows().end() && it->second.on_close) it->second.on_close();
  return TRUE;  // the close never goes ahead
}

// Keeps the top frame on the application's scheme; links elsewhere are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* scheme = static_cast<std::string*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string prefix = *scheme + ":";
  if (uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0) return FALSE;
  if (uri && std::strcmp(uri, "about:blank") == 0) return FALSE;
  // The frames of file previews.
  if (uri && std::string_view(uri).starts_with(std::string(assets::kAssetScheme) + "://")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The one web context of the windows. Its storage (the page's local storage, caches) stays in the
// folders that the executable's name gave it before the program name was the identifier, so the
// page keeps its stored preferences.
WebKitWebContext* web_context() {
  static WebKitWebContext* context = [] {
    const std::string data = std::string(g_get_user_data_dir()) + "/qav";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/qav";
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    return c;
  }();
  return context;
}

Entry* find(std::string_view label) {
  auto it = windows().find(label);
  return it == windows().end() ? nullptr : &it->second;
}

Result<Entry*> need(std::string_view label) {
  Entry* e = find(label);
  if (!e) return fail("window not found: {}", label);
  return e;
}

}  // namespace gtk_window


Result<void> init_toolkit() {
  static std::optional<Result<void>> done;
  if (done) return *done;
  // The windows' class (WM_CLASS, both strings) and the Wayland app id are the application
  // identifier, which the desktop entries name as StartupWMClass: docks then show the running
  // window as its launcher, with its icon. The program name must be set before GDK starts, the
  // class after (GDK derives a capitalised one when it starts).
  const std::string id(app::kIdentifier);
  g_set_prgname(id.c_str());
  // Otherwise the program name would stand in as the name people see (sound mixers and the like).
  g_set_application_name(std::string(app::kName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    if (d && *d)
      done = fail("cannot open display: {}; run `qav tui` for the terminal interface", d);
    else
      done = fail("cannot open display: no X11 display (DISPLAY is not set); run `qav tui` for the terminal interface");
  } else {
    gdk_set_program_class(id.c_str());
    done = Result<void>{};
  }
  return *done;
}

Result<void> create_window(const WindowSpec& spec) {
  using namespace gtk_window;
  if (find(spec.label)) return fail("a window labelled {} already exists", spec.label);

  WebKitWebContext* context = web_context();
  // A context serves each scheme once, from the first window that names it.
  static std::map<std::string, bool> registered;
  for (const auto& [scheme, serve] : {std::pair{spec.scheme, spec.resources}, std::pair{spec.asset_scheme, spec.asset_files}}) {
    if (scheme.empty() || !serve || registered[scheme]) continue;
    registered[scheme] = true;
    serve_scheme(context, scheme, serve);
  }
  // One page of our own: the lightest cache model keeps the web process small.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (spec.no_proxy) {
    WebKitWebsiteDataManager* mgr = webkit_web_context_get_website_data_manager(context);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_website_data_manager_set_network_proxy_settings(mgr, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(win, spec.label.c_str());
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), spec.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorated);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = spec.min_width;
    geo.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  // An RGBA visual lets the background turn transparent later where a compositor runs; without
  // one, the window would show black wherever nothing opaque is drawn.
  if (gdk_screen_is_composited(gtk_widget_get_screen(win)))
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
  if (!spec.icon_rgba.empty() && spec.icon_size > 0 &&
      spec.icon_rgba.size() == static_cast<size_t>(spec.icon_size) * spec.icon_size * 4) {
    auto* bytes = g_bytes_new(spec.icon_rgba.data(), spec.icon_rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size, spec.icon_size,
                                              spec.icon_size * 4);
    gtk_window_set_icon(GTK_WINDOW(win), pb);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The page paints on the CPU: GL compositing would cost the web process tens of MiB and its
  // first paint a context set-up, for a page that needs neither 3D nor a GPU's layers. A look
  // with translucent cards, whose blur needs the layers, turns it on ("window:set_translucent").
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  // The page's own colour from the first frame on, not the toolkit's white while it loads. Just
  // under the application's priority: the transparent background set later wins over it.
  GdkRGBA bg{};
  if (!spec.background.empty() && gdk_rgba_parse(&bg, spec.background.c_str())) {
    webkit_web_view_set_background_color(view, &bg);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "* { background-color: " + spec.background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
    g_object_unref(css);
  }

  Entry& e = windows()[spec.label];
  e.window = win;
  e.view = view;
  e.on_close = spec.on_close_request;
  e.scheme = spec.scheme;
  g_signal_connect_data(win, "delete-event", G_CALLBACK(on_delete), new std::string(spec.label),
                        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  if (!spec.scheme.empty())
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new std::string(spec.scheme),
                          [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  if (spec.on_view_created) spec.on_view_created(view);
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(win);
  return {};
}

bool window_exists(std::string_view label) { return gtk_window::find(label) != nullptr; }

Result<bool> window_visible(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  return gtk_widget_get_visible((*e)->window) != FALSE;
}

Result<void> window_show(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  gtk_widget_show((*e)->window);
  return {};
}

Result<void> window_hide(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  gtk_widget_hide((*e)->window);
  return {};
}

Result<void> window_unminimize(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  gtk_window_deiconify(GTK_WINDOW((*e)->window));
  return {};
}

Result<void> window_focus(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  gtk_window_present(GTK_WINDOW((*e)->window));
  return {};
}

Result<void> window_set_transparent(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  // Without a compositor there is nothing to show through: the window keeps its colour.
  if (!gdk_screen_is_composited(gtk_widget_get_screen((*e)->window))) return {};
  GtkCssProvider* css = gtk_css_provider_new();
  GError* err = nullptr;
  if (!gtk_css_provider_load_from_data(css, "* { background-color: rgba(0,0,0,0); }", -1, &err)) {
    std::string msg = err ? err->message : "css";
    if (err) g_error_free(err);
    g_object_unref(css);
    return fail(msg);
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context((*e)->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_queue_draw((*e)->window);
  return {};
}

Result<void> webview_set_transparent(std::string_view label) {
  auto e = gtk_window::need(label);
  if (!e) return fail(e.error());
  if (!gdk_screen_is_composited(gtk_widget_get_screen((*e)->window))) return {};
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color((*e)->view, &clear);
  return {};
}

}  // namespace platform::gtk
