// The window's bridge in a real WebKitGTK view on a private Xvfb: commands invoked from the page
// answer through promises, failures reject, slow asynchronous commands overlap while synchronous
// ones answer, frames and foreign pages cannot invoke, and bus events reach the page in order.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <set>
#include <condition_variable>
#include <mutex>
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

using namespace std::chrono_literals;

namespace {

constexpr const char* kWebviewPage = "<!doctype html><html><head><meta charset=utf-8></head><body>app</body></html>";

// A view on its own web context, serving the app's scheme, with the bridge attached.
struct IpcWebview : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx;
  std::shared_ptr<ipc::Dispatcher> dispatcher;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<platform::gtk::Bridge> bridge;
  std::map<std::string, std::string> pages{{"/index.html", kWebviewPage}};
  std::string policy{platform::gtk::kContentPolicy};

  void SetUp() override {
    std::string why;
    if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
    ctx = state::Ctx::load_from(dir.path());
    dispatcher = ipc::make_dispatcher(ctx);
  }

  // Builds the view and loads the app's page; call after changing `pages` or `policy`.
  void open() {
    context = webkit_web_context_new_ephemeral();
    platform::gtk::serve_app_scheme(
        context,
        [this](std::string_view path) -> std::optional<platform::gtk::Asset> {
          auto it = pages.find(std::string(path));
          if (it == pages.end()) return std::nullopt;
          return platform::gtk::Asset{"text/html", it->second};
        },
        policy);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bridge = platform::gtk::attach_bridge(view, dispatcher, ctx);
    ASSERT_NE(bridge, nullptr);
    ASSERT_TRUE(testsupport::load_and_wait(view, "qav://app/index.html"));
    auto ready = testsupport::run_js(view, "return typeof window.__QAV__;");
    ASSERT_TRUE(ready.ok) << ready.error;
    ASSERT_EQ(ready.json, "\"object\"");
  }

  void TearDown() override {
    bridge.reset();
    if (window) gtk_widget_destroy(window);
    if (context) g_object_unref(context);
    testsupport::pump_until([] { return false; }, 50ms);
  }

  util::json::Json js(std::string_view body) {
    auto r = testsupport::run_js(view, body);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return nullptr;
    return *util::json::parse(r.json);
  }
};

}  // namespace

TEST_F(IpcWebview, RoundTripsAndRejections) {
  dispatcher->set_body("create_session", [](ipc::Call& c) { return ipc::answer(util::json::Json{{"title", c.str("title")}}); });
  dispatcher->set_body("get_session", {});  // a command without a body
  open();
  auto r = js(R"JS(
    const q = window.__QAV__;
    const out = [];
    out.push(await q.invoke("subagent_running", {}));
    out.push(await q.invoke("is_headless"));
    out.push(await q.invoke("create_session", { title: "中文 \u2028 \"quoted\" </script>", extra: 1 }));
    for (const [name, args] of [["Chat", {}], ["get_session", {}], ["get_session", { sessionId: "s" }],
                                ["get_session", new Uint8Array([1, 2])], ["mcp_toggle", { id: "x", enabled: true }]]) {
      try { out.push(["resolved", await q.invoke(name, args)]); } catch (e) { out.push(["rejected", e]); }
    }
    return out;
  )JS");
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], false);
  EXPECT_EQ(r[2]["title"], "中文 \u2028 \"quoted\" </script>");
  EXPECT_EQ(r[3], util::json::Json::parse(R"(["rejected","Command Chat not found"])"));
  EXPECT_EQ(r[4][1], "invalid args `sessionId` for command `get_session`: command get_session missing required key sessionId");
  EXPECT_EQ(r[5][1], "command get_session is not available in this build");
  EXPECT_EQ(r[6][1],
            "invalid args `sessionId` for command `get_session`: command get_session expected a value for key sessionId "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(r[7], util::json::Json::parse(R"(["rejected","MCP 服务器不存在"])"));
  EXPECT_EQ(bridge->refused(), 0u);
}

TEST_F(IpcWebview, SlowAsynchronousCommandsOverlapWhileSynchronousOnesAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  dispatcher->set_body("fetch_webpage", [&](ipc::Call& c) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    bool both = cv.wait_for(lock, 10s, [&] { return running >= 2; });
    cv.wait_for(lock, 10s, [&] { return release; });
    return ipc::answer(util::json::Json{{"url", c.str("url")}, {"both", both}});
  });
  dispatcher->set_body("toggle_autopilot", [&](ipc::Call&) {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    return ipc::answer(util::json::Json{{"released", true}});
  });
  open();
  auto r = js(R"JS(
    const q = window.__QAV__;
    const order = [];
    const slow = ["a", "b"].map((u) => q.invoke("fetch_webpage", { url: u }).then((v) => order.push(v.url + ":" + v.both)));
    order.push("sync:" + await q.invoke("subagent_running", {}));
    order.push("release:" + (await q.invoke("toggle_autopilot", {})).released);
    await Promise.all(slow);
    return order;
  )JS");
  ASSERT_TRUE(r.is_array()) << r;
  ASSERT_EQ(r.size(), 4u);
  // The synchronous command answered while both slow ones were still running; the release and
  // the slow answers may then come back in any order.
  EXPECT_EQ(r[0], "sync:0");
  std::set<std::string> rest{r[1].get<std::string>(), r[2].get<std::string>(), r[3].get<std::string>()};
  EXPECT_EQ(rest, (std::set<std::string>{"release:true", "a:true", "b:true"}));
}

namespace {

net::ServerResponse ipc_webview_html(std::string body) {
  auto r = net::ServerResponse::text(std::move(body));
  r.headers.set("content-type", "text/html; charset=utf-8");
  return r;
}

std::string ipc_webview_fill(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// What a frame or a foreign page tries: post without the key, and report to the top frame.
constexpr std::string_view kWebviewIntruder = R"(<script>
  parent.postMessage("shim:" + typeof window.__QAV__, "*");
  try {
    window.webkit.messageHandlers.qav.postMessage(JSON.stringify(["", "subagent_running", {}]))
      .then((s) => parent.postMessage("reply:" + s, "*"), (e) => parent.postMessage("error:" + e, "*"));
  } catch (e) { parent.postMessage("error:" + e, "*"); }
</script>)";

}  // namespace

TEST_F(IpcWebview, FramesAndForeignPagesCannotInvoke) {
  net::Server foreign;
  std::atomic<int> foreign_hits{0};
  for (const char* path : {"/frame", "/page"})
    foreign.router().get(path, [&](net::ServerRequest&) {
      ++foreign_hits;
      return ipc_webview_html("<!doctype html><body>" + std::string(kWebviewIntruder) + "</body>");
    });
  auto port = foreign.start("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  // Frames load only under a looser policy than the app's; the key keeps them out all the same.
  policy = "default-src 'self' 'unsafe-inline'; frame-src *";
  pages["/frame.html"] = "<!doctype html><body>" + std::string(kWebviewIntruder) + "</body>";
  open();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  std::string body = R"JS(
    const out = {};
    // The top frame without the key.
    out.top = await window.webkit.messageHandlers.qav.postMessage(JSON.stringify(["guess", "subagent_running", {}]));
    const seen = [];
    window.addEventListener("message", (e) => seen.push(String(e.data)));
    // A frame of the app's own scheme, one of a foreign page, and one written in place.
    for (const src of [{ src: "qav://app/frame.html" }, { src: BASE + "/frame" }, { srcdoc: FRAME }]) {
      const f = document.createElement("iframe");
      f.setAttribute("sandbox", "allow-scripts");
      if (src.srcdoc) f.srcdoc = src.srcdoc; else f.src = src.src;
      document.body.appendChild(f);
    }
    const until = Date.now() + 4000;
    while (seen.length < 6 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    out.frames = seen.sort();
    // Going to a foreign page, or opening one, is refused; the app's page stays.
    location.href = BASE + "/page";
    window.open(BASE + "/page");
    await new Promise((r) => setTimeout(r, 700));
    out.still = typeof window.__QAV__ + " " + location.protocol;
    return out;
  )JS";
  body = ipc_webview_fill(body, "FRAME", util::json::dump(util::json::Json(std::string(kWebviewIntruder))));
  body = ipc_webview_fill(body, "BASE", util::json::dump(util::json::Json(base)));
  auto r = js(body);
  EXPECT_EQ(r["top"], "0\"IPC call refused\"");
  // Only the app's own frame loads at all (the view refuses to go elsewhere, frames included);
  // it gets no script and its call without the key is refused.
  ASSERT_GE(r["frames"].size(), 2u) << r;
  size_t shims = 0;
  for (const auto& seen : r["frames"]) {
    auto text = seen.get<std::string>();
    if (text.starts_with("shim:")) {
      EXPECT_EQ(text, "shim:undefined");
      ++shims;
    } else {
      EXPECT_TRUE(text == "reply:0\"IPC call refused\"" || text.starts_with("error:")) << text;
    }
  }
  EXPECT_GE(shims, 1u);
  EXPECT_EQ(r["still"], "object qav:");
  EXPECT_EQ(foreign_hits.load(), 0);
  EXPECT_GE(bridge->refused(), 2u);
  EXPECT_GE(bridge->blocked_navigations(), 2u);
  foreign.stop();
}

TEST_F(IpcWebview, TheAppPolicyLoadsNoFrame) {
  pages["/frame.html"] = "<!doctype html><body><script>parent.postMessage('loaded', '*');</script></body>";
  open();
  auto r = js(R"JS(
    let loaded = false;
    window.addEventListener("message", () => { loaded = true; });
    const f = document.createElement("iframe");
    f.src = "qav://app/frame.html";
    document.body.appendChild(f);
    await new Promise((r) => setTimeout(r, 1500));
    return loaded;
  )JS");
  EXPECT_EQ(r, false);
}

TEST_F(IpcWebview, EventsFromAnyThreadArriveInOrder) {
  constexpr int kEvents = 10000;
  std::thread emitter;
  dispatcher->set_body("ui_mounted", [&](ipc::Call& c) {
    auto ctx = c.ctx_ptr();
    emitter = std::thread([ctx] {
      for (int i = 0; i < kEvents; ++i) worker::emit_ui(*ctx, "tick", util::json::Json{{"n", i}});
    });
    return ipc::answer(util::json::Json(nullptr));
  });
  open();
  auto r = js(R"JS(
    const got = [];
    const stop = window.__QAV__.listen("tick", (e) => got.push(e.payload.n));
    const other = [];
    window.__QAV__.listen("other", (e) => other.push(e));
    await window.__QAV__.invoke("ui_mounted", {});
    const until = Date.now() + 20000;
    while (got.length < 10000 && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
    stop();
    let inOrder = got.length === 10000;
    for (let i = 0; inOrder && i < got.length; ++i) inOrder = got[i] === i;
    return { count: got.length, inOrder, other: other.length };
  )JS");
  if (emitter.joinable()) emitter.join();
  EXPECT_EQ(r["count"], kEvents);
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["other"], 0);
}

TEST_F(IpcWebview, FinishedStreamsLeaveTheListenerTableAsItWas) {
  // Each turn streams under a name of its own, as the chat view's calls do.
  dispatcher->set_body("chat_stream", [](ipc::Call& c) {
    const std::string name = c.str("eventName");
    for (int i = 0; i < 2; ++i) worker::emit_ui(c.ctx(), name, util::json::Json{{"type", "text"}, {"n", i}});
    return ipc::answer(util::json::Json(nullptr));
  });
  open();
  auto out = testsupport::run_js(view, R"JS(
    // The table is the shim's own; deliver() reads it, so its size shows through Map's get.
    const tableSize = () => {
      const get = Map.prototype.get;
      let size = -1;
      Map.prototype.get = function (k) {
        if (k === "qav-probe") size = this.size;
        return get.call(this, k);
      };
      try { window.__qavDeliver([["qav-probe", null]]); } finally { Map.prototype.get = get; }
      return size;
    };
    const kept = [];
    window.__QAV__.listen("sessions-updated", (e) => kept.push(e));
    const before = tableSize();
    let delivered = 0;
    for (let i = 0; i < 1000; ++i) {
      const name = "chat-stream-" + i;
      const first = window.__QAV__.listen(name, () => ++delivered);
      const second = window.__QAV__.listen(name, () => {});
      second();
      await window.__QAV__.invoke("chat_stream", { sessionId: "s", message: "m", eventName: name, images: null });
      // The stream's events come on the next turn of the window's loop.
      const until = Date.now() + 5000;
      while (delivered < 2 * (i + 1) && Date.now() < until) await new Promise((r) => setTimeout(r, 0));
      first();
    }
    return { before, after: tableSize(), delivered };
  )JS", 180s);
  ASSERT_TRUE(out.ok) << out.error;
  const auto r = *util::json::parse(out.json);
  EXPECT_EQ(r["before"], 1);
  EXPECT_EQ(r["after"], r["before"]);
  // A handler's removal left the other one of its name in place.
  EXPECT_EQ(r["delivered"], 2000);
}

TEST_F(IpcWebview, ThePageInvokesAgainAfterAReload) {
  open();
  // The reload brings a new key and a new script that carries it.
  auto first = js(R"JS(return await window.__QAV__.invoke("subagent_running", {});)JS");
  EXPECT_EQ(first, 0);
  ASSERT_TRUE(testsupport::load_and_wait(view, nullptr));
  auto again = js(R"JS(return await window.__QAV__.invoke("subagent_running", {});)JS");
  EXPECT_EQ(again, 0);
  EXPECT_EQ(bridge->refused(), 0u);
}

TEST_F(IpcWebview, WindowWorkRunsOnTheGtkThreadAndBodiesDoNot) {
  std::atomic<int> exit_code{-1};
  dispatcher = ipc::make_dispatcher(ctx, platform::gtk::main_loop_app([&](int code) { exit_code = code; }));
  const auto gtk_thread = std::this_thread::get_id();
  std::atomic<bool> body_on_gtk{true}, ui_on_gtk{false};
  dispatcher->set_body("quit_app", [&](ipc::Call& c) {
    body_on_gtk = std::this_thread::get_id() == gtk_thread;
    c.app().on_ui([&] { ui_on_gtk = std::this_thread::get_id() == gtk_thread; });
    c.app().exit(7);
    return ipc::answer(util::json::Json{{"ok", true}});
  });
  open();
  auto r = js(R"JS(return await window.__QAV__.invoke("quit_app", {});)JS");
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(testsupport::pump_until([&] { return ui_on_gtk.load(); }, 30s));
  EXPECT_FALSE(body_on_gtk);
  EXPECT_EQ(exit_code, 7);
}
