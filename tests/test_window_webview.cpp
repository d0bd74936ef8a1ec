// The main window as the desktop makes it (platform::gtk::create_window) in a real WebKitGTK view
// on a private Xvfb: until the page draws, the window shows the colour it was made with; the
// built front end's translucent cards blur what lies behind them, and the default look paints
// without compositing.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "assets/serve.hpp"
#include "assets/table.hpp"
#include "ipc/bodies.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/shell.hpp"
#include "state/ctx.hpp"
#include "support/webview.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;

namespace platform::gtk {
Result<void> create_window(const WindowSpec& spec);
Result<void> window_hide(std::string_view label);
}  // namespace platform::gtk

namespace {

// The colour of one pixel of the view, as drawn on the X server.
std::array<int, 3> pixel(WebKitWebView* view, int x, int y) {
  GdkWindow* w = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(w, x, y, 1, 1);
  if (!pb) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  std::array<int, 3> rgb{p[0], p[1], p[2]};
  g_object_unref(pb);
  return rgb;
}

}  // namespace

TEST(WindowWebview, TheViewShowsTheWindowsColourUntilThePageDraws) {
  std::string why;
  if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
  struct Case {
    std::string background;
    std::array<int, 3> shown;
  };
  // A page that draws nothing of its own: what shows is the view's colour.
  const Case cases[] = {{"#18181b", {0x18, 0x18, 0x1b}}, {"#0f172a", {0x0f, 0x17, 0x2a}}, {"", {255, 255, 255}}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = "colour-" + std::to_string(++n);
    WebKitWebView* view = nullptr;
    platform::WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.width = 320;
    spec.height = 200;
    spec.scheme = "qavcolour";
    spec.resources = [](std::string_view, std::string_view) {
      assets::Response r;
      r.type = "text/html";
      r.body = "<!doctype html><html><body></body></html>";
      return r;
    };
    spec.url = "qavcolour://app/";
    spec.background = c.background;
    spec.on_view_created = [&](WebKitWebView* v) { view = v; };
    ASSERT_TRUE(platform::gtk::create_window(spec)) << label;
    ASSERT_NE(view, nullptr);
    std::array<int, 3> got{};
    const bool shown = testsupport::pump_until([&] {
      if (webkit_web_view_is_loading(view)) return false;
      got = pixel(view, 160, 100);
      return got == c.shown;
    }, 20s);
    EXPECT_TRUE(shown) << c.background << ": " << got[0] << "," << got[1] << "," << got[2];
    (void)platform::gtk::window_hide(label);
  }
}

// The composer's card over a picture of horizontal stripes (8 px black, 8 px white): at 60 %
// background opacity the card is translucent (alpha 0.75) and its 12 px blur evens the stripes
// out; unblurred they show through it. The look back at its default paints on the CPU again.
TEST(WindowWebview, TranslucentCardsBlurWhatLiesBehindThemAndTheDefaultLookPaintsOnTheCpu) {
  std::string why;
  if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
  if (std::string_view(QAV_FRONTEND_DIST).ends_with("/fixture/page")) GTEST_SKIP() << "built without the front end";
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path() / "data");
  WebKitWebView* view = nullptr;
  std::unique_ptr<platform::gtk::Bridge> bridge;
  platform::WindowSpec spec;
  spec.label = "translucent";
  spec.title = "QAV";
  spec.width = 1120;
  spec.height = 740;
  spec.decorated = false;
  spec.scheme = "qav";
  spec.resources = [](std::string_view path, std::string_view) { return assets::serve(assets::Table::embedded(), path); };
  spec.url = "qav://app/";
  spec.on_view_created = [&](WebKitWebView* v) {
    view = v;
    bridge = platform::gtk::attach_bridge(v, ipc::make_dispatcher(ctx), ctx);
  };
  ASSERT_TRUE(platform::gtk::create_window(spec));
  ASSERT_NE(view, nullptr);
  ASSERT_NE(bridge, nullptr);
  const auto policy = [&] { return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)); };
  // The default web context keeps its storage between runs: each phase starts from a known look.
  const auto restart_with = [&](const std::string& look) {
    ASSERT_TRUE(testsupport::load_and_wait(view, "qav://app/"));
    auto r = testsupport::run_js(view, R"JS(
      localStorage.clear();
      await new Promise((done) => { const q = indexedDB.deleteDatabase("qav.look"); q.onsuccess = q.onerror = q.onblocked = done; });
      const look = )JS" + look + R"JS(;
      if (look) localStorage.setItem("qav.look.v1", JSON.stringify(look));
      localStorage.setItem("qav.theme.v1", "light");
    )JS");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(testsupport::load_and_wait(view, nullptr));
  };
  // The composer's card in window pixels; its left padding holds nothing of its own.
  const auto card = [&]() -> std::array<int, 4> {
    auto r = testsupport::run_js(view, R"JS(
      const until = Date.now() + 20000;
      while (!document.querySelector("[data-composer] .card") && Date.now() < until) await new Promise((d) => setTimeout(d, 50));
      const b = document.querySelector("[data-composer] .card").getBoundingClientRect();
      return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];
    )JS");
    if (!r.ok) return {0, 0, 0, 0};
    auto j = util::json::Json::parse(r.json);
    return {j[0].get<int>(), j[1].get<int>(), j[2].get<int>(), j[3].get<int>()};
  };
  // The spread of the red channel down a column 48 px long at `x`, level with the card's left
  // padding below its rounded corner.
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  const auto spread = [&](const std::array<int, 4>& c, int x) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(window, x, c[1] + 30, 1, 48);
    if (!pb) return -1;
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int lo = 255, hi = 0;
    for (int y = 0; y < 48; ++y) {
      lo = std::min<int>(lo, px[y * stride]);
      hi = std::max<int>(hi, px[y * stride]);
    }
    g_object_unref(pb);
    return hi - lo;
  };

  restart_with("null");
  const auto opaque = card();
  ASSERT_GT(opaque[3], 60);
  testsupport::pump_until([] { return false; }, std::chrono::milliseconds(1000));
  EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  const std::string stripes = R"JS("data:image/svg+xml," + encodeURIComponent(
      '<svg xmlns="http://www.w3.org/2000/svg" width="1120" height="740"><defs>' +
      '<pattern id="s" width="16" height="16" patternUnits="userSpaceOnUse"><rect width="16" height="8"/>' +
      '<rect y="8" width="16" height="8" fill="#fff"/></pattern></defs><rect width="1120" height="740" fill="url(#s)"/></svg>'))JS";
  restart_with("{ bgOpacity: 60, bgImage: " + stripes + " }");
  const auto translucent = card();
  ASSERT_GT(translucent[0], 40);
  // Once the picture shows beside the card, the stripes behind it are evened out.
  int beside = -1, behind = -1;
  // The card is measured anew each time: on a busy machine the page may still be laying out.
  const bool even = testsupport::pump_until([&] {
    const auto now = card();
    beside = spread(now, now[0] - 20);
    behind = spread(now, now[0] + 6);
    return beside > 60 && behind >= 0 && behind <= 6;
  }, 90s);
  EXPECT_TRUE(even) << "beside the card the stripes differ by " << beside << " levels, behind it by " << behind;
  EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);

  restart_with("null");
  EXPECT_TRUE(testsupport::pump_until([&] { return policy() == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER; }, 10s));
  bridge.reset();
  (void)platform::gtk::window_hide(spec.label);
}
