// The main window as the desktop makes it (platform::gtk::create_window) in a real WebKitGTK view
// on a private Xvfb: until the page draws, the window shows the colour it was made with.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <array>
#include <string>

#include "assets/serve.hpp"
#include "platform/shell.hpp"
#include "support/webview.hpp"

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
