#include "support/webview.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "support/xvfb.hpp"

namespace testsupport {

namespace {

struct GtkSession {
  std::unique_ptr<Xvfb> xvfb;
  bool ok = false;
  std::string why;
};

GtkSession& session() {
  static GtkSession s;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Xvfb::installed()) {
      s.why = "Xvfb is not installed";
      return;
    }
    s.xvfb = std::make_unique<Xvfb>(1280, 800);
    if (!s.xvfb->ok()) {
      s.why = "Xvfb did not start: " + s.xvfb->error();
      return;
    }
    ::setenv("DISPLAY", s.xvfb->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Compositing stays as the program has it (each view chooses): a translucent look needs it.
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      s.why = "GTK could not open the display";
      return;
    }
    s.ok = true;
  });
  return s;
}

}  // namespace

bool webview_ready(std::string* why) {
  auto& s = session();
  if (!s.ok && why) *why = s.why;
  return s.ok;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The loop is held throughout, as the program's own loop holds it: between two iterations
  // another thread could otherwise take it, and GLib would run that thread's invoked work there.
  while (!g_main_context_acquire(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A tick wakes the blocking iteration so the deadline is seen.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  g_main_context_release(nullptr);
  return held;
}

bool load_and_wait(WebKitWebView* view, const char* uri, std::chrono::milliseconds limit) {
  bool finished = false;
  auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
  };
  const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &finished);
  if (uri) {
    webkit_web_view_load_uri(view, uri);
  } else {
    webkit_web_view_reload(view);
  }
  const bool held = pump_until([&] { return finished; }, limit);
  g_signal_handler_disconnect(view, handler);
  return held;
}

JsOutcome run_js(WebKitWebView* view, std::string_view body, std::chrono::milliseconds limit) {
  struct Wait {
    bool finished = false;
    JsOutcome out;
  };
  auto wait = std::make_shared<Wait>();
  auto* keep = new std::shared_ptr<Wait>(wait);
  std::string text(body);
  webkit_web_view_call_async_javascript_function(
      view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
        auto& out = (*w)->out;
        if (!v) {
          out.error = err ? err->message : "no result";
          if (err) g_error_free(err);
        } else {
          out.ok = true;
          if (jsc_value_is_undefined(v)) {
            out.json = "null";
          } else {
            gchar* json = jsc_value_to_json(v, 0);
            out.json = json ? json : "null";
            g_free(json);
          }
          g_object_unref(v);
        }
        (*w)->finished = true;
      },
      keep);
  if (!pump_until([&] { return wait->finished; }, limit)) {
    JsOutcome out;
    out.error = "timed out";
    return out;
  }
  return wait->out;
}

}  // namespace testsupport
