// Desktop control against a real X server: each test starts its own Xvfb (1920 × 1080), points
// DISPLAY at it, checks the effects with xdotool and with a small Xlib client that records the
// events it receives, and ends the server by its pid.
#include "test_paths.hpp"

#if QAV_TEST_DESKTOP

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_ctl/desktop_ctl.hpp"
#include "registry/desktop_tools.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "test_support.hpp"
#include "util/png.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::RecordedEvent;

namespace {

// The error of a result, or a marker when it succeeded (so a test never reads a missing error).
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(succeeded)") : r.error();
}

constexpr int kW = 1920, kH = 1080;

class DesktopX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    xvfb_ = std::make_unique<testsupport::Xvfb>(kW, kH);
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    save("DISPLAY");
    save("WAYLAND_DISPLAY");
    save("QAV_DATA_DIR");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QAV_DATA_DIR", data_.path().c_str(), 1);
    images_ = data_.path() / "images";
  }

  void TearDown() override {
    recorder_.reset();
    xvfb_.reset();
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

  testsupport::XRecorder& recorder() {
    if (!recorder_) {
      recorder_ = std::make_unique<testsupport::XRecorder>(xvfb_->display());
      EXPECT_TRUE(recorder_->ok());
    }
    return *recorder_;
  }

  // Where xdotool sees the pointer.
  std::pair<int, int> xdotool_location() {
    auto r = testsupport::run_process({"xdotool", "getmouselocation", "--shell"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int x = -1, y = -1;
    std::sscanf(r.out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }

  // Paints the root window blue, with a red bottom-right pixel and a green one at (100, 100).
  void paint_root() {
    Display* dpy = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    const Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XSetForeground(dpy, gc, 0x0000ff);
    XFillRectangle(dpy, root, gc, 0, 0, kW, kH);
    XSetForeground(dpy, gc, 0xff0000);
    XDrawPoint(dpy, root, gc, kW - 1, kH - 1);
    XSetForeground(dpy, gc, 0x00ff00);
    XDrawPoint(dpy, root, gc, 100, 100);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  std::unique_ptr<testsupport::Xvfb> xvfb_;
  qav_test::TempDir data_;
  std::filesystem::path images_;

 private:
  void save(const char* name) {
    const char* v = ::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<testsupport::XRecorder> recorder_;
};

using Pixel = std::array<uint8_t, 4>;
Pixel pixel(const util::RgbaImage& img, uint32_t x, uint32_t y) {
  const size_t at = (size_t{y} * img.width + x) * 4;
  return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}
constexpr Pixel kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};

size_t count(const std::vector<RecordedEvent>& evs, RecordedEvent::Kind kind, unsigned detail) {
  return static_cast<size_t>(std::count_if(evs.begin(), evs.end(), [&](const RecordedEvent& e) {
    return e.kind == kind && e.detail == detail;
  }));
}

const RecordedEvent* find_key(const std::vector<RecordedEvent>& evs, RecordedEvent::Kind kind, const std::string& key) {
  for (const auto& e : evs)
    if (e.kind == kind && e.key == key) return &e;
  return nullptr;
}

}  // namespace

TEST_F(DesktopX11, ScreenshotHasTheDisplaySizeAndCropsLikeTheExamples) {
  paint_root();
  auto whole = desktop_ctl::screenshot(images_, 0, std::nullopt);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(std::filesystem::path(*whole).parent_path(), images_);
  auto img = util::read_png(*whole);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, uint32_t{kW});
  EXPECT_EQ(img->height, uint32_t{kH});
  EXPECT_EQ(pixel(*img, 0, 0), kBlue);
  EXPECT_EQ(pixel(*img, kW - 1, kH - 1), kRed);
  EXPECT_EQ(pixel(*img, 100, 100), kGreen);

  struct Case {
    desktop_ctl::Rect crop;
    uint32_t w, h;
    Pixel top_left;
  } cases[] = {
      {{5000, 5000, 100, 100}, 1, 1, kRed},
      {{100, 100, 0, 0}, 1, 1, kGreen},
      {{1900, 0, 100, 50}, 20, 50, kBlue},
  };
  for (const auto& c : cases) {
    auto path = desktop_ctl::screenshot(images_, 0, c.crop);
    ASSERT_TRUE(path) << path.error();
    auto part = util::read_png(*path);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(part->width, c.w);
    EXPECT_EQ(part->height, c.h);
    EXPECT_EQ(pixel(*part, 0, 0), c.top_left);
  }
  // Four shots, four files: none replaced another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images_), std::filesystem::directory_iterator()), 4);

  EXPECT_EQ(error_of(desktop_ctl::screenshot(images_, 1, std::nullopt)), "显示器 1 不存在（共 1 个，序号从 0 开始）");
}

TEST_F(DesktopX11, DisplaysAreTheMonitorsPrimaryFirst) {
  paint_root();
  // Two monitors side by side; the right one is primary, so it is display 0.
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  int major = 0, minor = 0;
  if (!XRRQueryVersion(dpy, &major, &minor) || major * 100 + minor < 105) {
    XCloseDisplay(dpy);
    GTEST_SKIP() << "this Xvfb has no RandR 1.5 monitors";
  }
  const Window root = DefaultRootWindow(dpy);
  XRRMonitorInfo* left = XRRAllocateMonitor(dpy, 0);
  left->name = XInternAtom(dpy, "LEFT", False);
  left->x = 0, left->y = 0, left->width = 1000, left->height = kH, left->mwidth = 260, left->mheight = 290;
  XRRSetMonitor(dpy, root, left);
  XRRMonitorInfo* right = XRRAllocateMonitor(dpy, 0);
  right->name = XInternAtom(dpy, "RIGHT", False);
  right->primary = True;
  right->x = 1000, right->y = 0, right->width = kW - 1000, right->height = kH, right->mwidth = 240, right->mheight = 290;
  XRRSetMonitor(dpy, root, right);
  XSync(dpy, False);
  XFree(left);
  XFree(right);
  // The server keeps its own monitor of the whole screen beside ours.
  int monitors = 0;
  XRRFreeMonitors(XRRGetMonitors(dpy, root, True, &monitors));
  XCloseDisplay(dpy);
  ASSERT_GE(monitors, 2);

  auto primary = desktop_ctl::screenshot(images_, 0, std::nullopt);
  ASSERT_TRUE(primary) << primary.error();
  auto img = util::read_png(*primary);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, uint32_t{kW - 1000});
  EXPECT_EQ(pixel(*img, img->width - 1, kH - 1), kRed);

  // The handler passes the crop of another display through (every other one starts at 0, 0).
  auto second = registry::screen_tool(true, {{"display", 1}, {"x", 100}, {"y", 100}, {"width", 3}, {"height", 2}},
                                      images_);
  ASSERT_TRUE(second) << second.error();
  auto crop = util::read_png(second->at("path").get<std::string>());
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width, 3u);
  EXPECT_EQ(pixel(*crop, 0, 0), kGreen);

  EXPECT_EQ(error_of(registry::screen_tool(true, {{"display", monitors}}, images_)),
            fmt::format("显示器 {0} 不存在（共 {0} 个，序号从 0 开始）", monitors));
}

TEST_F(DesktopX11, ScreenToolReadsItsArguments) {
  struct Case {
    Json params;
    uint32_t w, h;
  } cases[] = {
      {Json::object(), kW, kH},
      {{{"x", 10}, {"y", 10}, {"width", 50}}, kW, kH},                    // no height: whole display
      {{{"x", 10}, {"y", 10}, {"width", 50}, {"height", -5}}, kW, kH},    // a negative is no count
      {{{"x", 10}, {"y", 10}, {"width", 50}, {"height", 40}}, 50, 40},
      {{{"x", 0}, {"y", 0}, {"width", 4294967296ull + 7}, {"height", 3}}, 7, 3},  // modulo 2^32
      {{{"display", -1}}, kW, kH},
      {{{"display", 1.0}}, kW, kH},
  };
  for (const auto& c : cases) {
    auto r = registry::screen_tool(true, c.params, images_);
    ASSERT_TRUE(r) << c.params.dump() << ": " << r.error();
    const std::string path = r->at("path").get<std::string>();
    EXPECT_EQ(*r, (Json{{"path", path},
                        {"image", path},
                        {"note",
                         "Screenshot captured and shown to the user. Call view_image with this path to see it "
                         "yourself."}}));
    auto img = util::read_png(path);
    ASSERT_TRUE(img) << path;
    EXPECT_EQ(img->width, c.w) << c.params.dump();
    EXPECT_EQ(img->height, c.h) << c.params.dump();
  }
  EXPECT_EQ(error_of(registry::screen_tool(true, {{"display", 1}}, images_)),
            "显示器 1 不存在（共 1 个，序号从 0 开始）");
}

TEST_F(DesktopX11, MouseMovesClicksDragsAndScrolls) {
  auto& rec = recorder();

  auto moved = registry::mouse_tool(true, {{"action", "move"}, {"x", 321}, {"y", 654}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(xdotool_location(), (std::pair{321, 654}));
  EXPECT_EQ(*registry::mouse_tool(true, {{"action", "position"}}), (Json{{"x", 321}, {"y", 654}}));

  ASSERT_TRUE(registry::mouse_tool(true, {{"action", "click"}, {"x", 50}, {"y", 60}}));
  ASSERT_TRUE(registry::mouse_tool(true, {{"action", "right_click"}, {"x", 70}, {"y", 80}}));
  ASSERT_TRUE(registry::mouse_tool(true, {{"action", "double_click"}, {"x", 90}, {"y", 95}}));
  auto dragged = registry::mouse_tool(true, {{"action", "drag"}, {"x", 100}, {"y", 100}, {"x2", 400}, {"y2", 300}});
  ASSERT_TRUE(dragged) << dragged.error();
  EXPECT_EQ(*dragged, (Json{{"ok", true}, {"action", "drag"}, {"from", {100, 100}}, {"to", {400, 300}}}));
  EXPECT_EQ(xdotool_location(), (std::pair{400, 300}));
  ASSERT_TRUE(registry::mouse_tool(true, {{"action", "scroll"}, {"dy", 2}}));
  ASSERT_TRUE(registry::mouse_tool(true, {{"action", "scroll"}, {"dx", -1}}));

  ASSERT_TRUE(rec.wait_for([](const auto& evs) {
    return count(evs, RecordedEvent::ButtonUp, 6) == 1 && count(evs, RecordedEvent::ButtonUp, 5) == 2;
  })) << "events: " << rec.events().size();
  std::vector<std::tuple<RecordedEvent::Kind, unsigned, int, int>> seen;
  for (const auto& e : rec.events()) seen.emplace_back(e.kind, e.detail, e.x, e.y);
  using K = RecordedEvent;
  const std::vector<std::tuple<RecordedEvent::Kind, unsigned, int, int>> want = {
      {K::ButtonDown, 1, 50, 60},   {K::ButtonUp, 1, 50, 60},   {K::ButtonDown, 3, 70, 80},
      {K::ButtonUp, 3, 70, 80},     {K::ButtonDown, 1, 90, 95}, {K::ButtonUp, 1, 90, 95},
      {K::ButtonDown, 1, 90, 95},   {K::ButtonUp, 1, 90, 95},   {K::ButtonDown, 1, 100, 100},
      {K::ButtonUp, 1, 400, 300},   {K::ButtonDown, 5, 400, 300}, {K::ButtonUp, 5, 400, 300},
      {K::ButtonDown, 5, 400, 300}, {K::ButtonUp, 5, 400, 300}, {K::ButtonDown, 6, 400, 300},
      {K::ButtonUp, 6, 400, 300},
  };
  EXPECT_EQ(seen, want);

  EXPECT_EQ(error_of(registry::mouse_tool(true, {{"action", "hover"}})),
            "Unknown action 'hover'; available: position, move, click, double_click, right_click, drag, scroll");
}

TEST_F(DesktopX11, KeyboardTypesUnicodeAndPressesKeys) {
  auto& rec = recorder();
  const std::string text = "héllo Wörld, 中文 ok! é";
  auto typed = registry::keyboard_tool(true, {{"action", "type"}, {"text", text}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, (Json{{"ok", true}, {"action", "type"}, {"chars", 21}}));
  ASSERT_TRUE(rec.wait_for([&](const auto&) { return rec.typed().size() >= text.size(); }, 10s))
      << "typed so far: " << rec.typed();
  EXPECT_EQ(rec.typed(), text);
  EXPECT_FALSE(rec.any_key_down());

  struct Case {
    Json params;
    std::string key;       // the symbol the focused window sees
    unsigned state;        // the modifiers held with it
  } cases[] = {
      {{{"action", "key"}, {"key", "Enter"}}, "Return", 0},
      {{{"action", "key"}, {"key", "delete"}}, "BackSpace", 0},
      {{{"action", "key"}, {"key", "Del"}}, "Delete", 0},
      {{{"action", "key"}, {"key", "F12"}}, "F12", 0},
      {{{"action", "key"}, {"key", "A"}}, "A", ShiftMask},
      {{{"action", "key"}, {"key", "c"}, {"ctrl", true}}, "c", ControlMask},
      {{{"action", "key"}, {"key", "v"}, {"cmd", true}, {"shift", "true"}}, "v", Mod4Mask},
      {{{"action", "key"}, {"key", "x"}, {"option", true}, {"shift", true}}, "X", Mod1Mask | ShiftMask},
  };
  for (const auto& c : cases) {
    const size_t before = rec.events().size();
    auto r = registry::keyboard_tool(true, c.params);
    ASSERT_TRUE(r) << c.params.dump() << ": " << r.error();
    ASSERT_TRUE(rec.wait_for([&](const auto& evs) {
      for (size_t i = before; i < evs.size(); ++i)
        if (evs[i].kind == RecordedEvent::KeyUp && evs[i].key == c.key) return true;
      return false;
    })) << c.params.dump();
    const auto evs = rec.events();
    const RecordedEvent* down = nullptr;
    for (size_t i = before; i < evs.size() && !down; ++i)
      if (evs[i].kind == RecordedEvent::KeyDown && evs[i].key == c.key) down = &evs[i];
    ASSERT_NE(down, nullptr) << c.params.dump();
    EXPECT_EQ(down->state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), c.state) << c.params.dump();
    EXPECT_FALSE(rec.any_key_down()) << c.params.dump();
  }
}

TEST_F(DesktopX11, AnUnknownKeyLeavesNoModifierHeld) {
  auto& rec = recorder();
  auto r = registry::keyboard_tool(true, {{"action", "key"}, {"key", "f13"}, {"ctrl", true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Unknown key 'f13'; ")) << r.error();
  ASSERT_TRUE(rec.wait_for([](const auto& evs) { return find_key(evs, RecordedEvent::KeyUp, "Control_L") != nullptr; }));
  EXPECT_NE(find_key(rec.events(), RecordedEvent::KeyDown, "Control_L"), nullptr);
  EXPECT_FALSE(rec.any_key_down());
}

TEST_F(DesktopX11, AStoppedCallStillHappensAndCallsKeepTheirOrder) {
  auto& rec = recorder();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(error_of(registry::mouse_tool(true, {{"action", "click"}, {"x", 11}, {"y", 12}}, stop.get_token())),
            "Tool call cancelled");
  // Called later, so served later: the click lands before the typing, and the move after both.
  ASSERT_TRUE(registry::keyboard_tool(true, {{"action", "type"}, {"text", "z"}}));
  ASSERT_TRUE(registry::mouse_tool(true, {{"action", "move"}, {"x", 500}, {"y", 501}}));
  ASSERT_TRUE(rec.wait_for([](const auto& evs) { return find_key(evs, RecordedEvent::KeyUp, "z") != nullptr; }));
  const auto evs = rec.events();
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs[0].kind, RecordedEvent::ButtonDown);
  EXPECT_EQ(evs[0].x, 11);
  EXPECT_EQ(evs[1].kind, RecordedEvent::ButtonUp);
  EXPECT_EQ(evs[2].key, "z");
  EXPECT_EQ(evs[2].x, 11);
  EXPECT_EQ(xdotool_location(), (std::pair{500, 501}));
}

TEST_F(DesktopX11, ALostServerIsAnErrorNotAnExit) {
  auto session = desktop_ctl::open_input();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->move_to(5, 5));
  xvfb_->kill_now();
  auto r = desktop_ctl::mouse(**session, "move", {{"x", 1}, {"y", 2}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("lost the connection to X display"), std::string::npos) << r.error();
  session->reset();  // closing a dead connection is fine too
  const auto shot = error_of(desktop_ctl::screenshot(images_, 0, std::nullopt));
  EXPECT_TRUE(shot.starts_with("枚举显示器失败: cannot open X display")) << shot;
}

#endif
