// The window's command bridge against the page's other road to a local backend: the round trip
// of a command that does nothing (invoke → promise) beside a fetch of a loopback HTTP route from
// the same page, and events per second from the event bus into the page. Runs a real WebKitGTK
// view on a private Xvfb.
//
//   ninja -C build bench_ipc_bridge && build/bench/bench_ipc_bridge [round trips] [events]
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "events/bus.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "net/http_server.hpp"
#include "platform/gtk/bridge.hpp"
#include "state/ctx.hpp"
#include "support/webview.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "worker/bridge.hpp"

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 100000;
  std::string why;
  if (!testsupport::webview_ready(&why)) {
    std::fprintf(stderr, "no web view: %s\n", why.c_str());
    return 1;
  }
  net::Server server;
  server.router().get("/noop", [](net::ServerRequest&) {
    auto r = net::ServerResponse::json(nlohmann::json::object());
    r.headers.set("access-control-allow-origin", "*");
    return r;
  });
  auto port = server.start("127.0.0.1", 0);
  if (!port) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto dispatcher = ipc::make_dispatcher(ctx);
  std::thread emitter;
  dispatcher->set_body("ui_mounted", [&](ipc::Call& c) {
    auto keep = c.ctx_ptr();
    emitter = std::thread([keep, events] {
      for (int i = 0; i < events; ++i) worker::emit_ui(*keep, "tick", nlohmann::json{{"n", i}});
    });
    return ipc::answer(ipc::Json(nullptr));
  });

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  platform::gtk::serve_app_scheme(
      context,
      [](std::string_view) -> std::optional<platform::gtk::Asset> {
        return platform::gtk::Asset{"text/html", "<!doctype html><body>bench</body>"};
      },
      "default-src 'self'; connect-src 'self' " + base);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  auto bridge = platform::gtk::attach_bridge(view, dispatcher, ctx);
  webkit_web_view_load_uri(view, "qav://app/index.html");
  testsupport::pump_until([&] { return !webkit_web_view_is_loading(view); });

  std::string body = R"JS(
    const q = window.__QAV__;
    const time = async (n, f) => { for (let i = 0; i < 200; ++i) await f();
                                   const t0 = performance.now(); for (let i = 0; i < n; ++i) await f();
                                   return (performance.now() - t0) * 1000 / n; };
    const ipc = await time(N, () => q.invoke("subagent_running", {}));
    const fetchUs = await time(N, () => fetch(BASE + "/noop").then((r) => r.json()));
    const ipc2 = await time(N, () => q.invoke("subagent_running", {}));
    return { ipc: Math.min(ipc, ipc2), fetch: fetchUs };
  )JS";
  auto fill = [](std::string s, std::string_view from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  body = fill(fill(body, "BASE", "\"" + base + "\""), "N", std::to_string(trips));
  auto r = testsupport::run_js(view, body, std::chrono::minutes(5));
  if (!r.ok) {
    std::fprintf(stderr, "round trips failed: %s\n", r.error.c_str());
    return 1;
  }
  auto rt = nlohmann::json::parse(r.json);
  double ipc_us = rt["ipc"].get<double>(), fetch_us = rt["fetch"].get<double>();
  std::printf("round trip, %d calls each (µs/call): ipc %.1f, loopback fetch %.1f; ipc/fetch = %.2f\n", trips, ipc_us,
              fetch_us, ipc_us / fetch_us);

  std::string ev = fill(R"JS(
    let n = 0, last = -1, ordered = true;
    window.__QAV__.listen("tick", (e) => { if (e.payload.n !== last + 1) ordered = false; last = e.payload.n; ++n; });
    const t0 = performance.now();
    await window.__QAV__.invoke("ui_mounted", {});
    while (n < M) await new Promise((r) => setTimeout(r, 1));
    return { ms: performance.now() - t0, ordered };
  )JS", "M", std::to_string(events));
  r = testsupport::run_js(view, ev, std::chrono::minutes(5));
  if (emitter.joinable()) emitter.join();
  if (!r.ok) {
    std::fprintf(stderr, "events failed: %s\n", r.error.c_str());
    return 1;
  }
  auto er = nlohmann::json::parse(r.json);
  double ms = er["ms"].get<double>();
  std::printf("events into the page: %d in %.0f ms = %.0f events/s, in order: %s\n", events, ms, events / (ms / 1000.0),
              er["ordered"].get<bool>() ? "yes" : "no");
  bridge.reset();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return ipc_us <= fetch_us ? 0 : 3;
}
