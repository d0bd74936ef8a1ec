// Desktop control without a desktop: the pure parts, the mouse and keyboard actions against a
// recording input session, the input queue, the tool handlers' refusals, and the errors when
// there is no X display at all.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_ctl/desktop_ctl.hpp"
#include "registry/desktop_tools.hpp"
#include "support/regex.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/utf8.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using desktop_ctl::Rect;
using platform::NamedKey;

namespace {

// The error of a result, or a marker when it succeeded (so a test never reads a missing error).
template <class T>
std::string ctl_error_of(const Result<T>& r) {
  return r ? std::string("(succeeded)") : r.error();
}

// An input session that writes down what it is asked to do and fails on request.
class FakeSession : public platform::InputSession {
 public:
  std::vector<std::string> calls;
  // Fails the n-th call (counting from 1) whose text starts with `fail_prefix`.
  std::string fail_prefix;
  int fail_at = 0;

  Result<void> move_to(int32_t x, int32_t y) override { return note(fmt::format("move {} {}", x, y)); }
  Result<void> button(platform::Button b, platform::Direction d) override {
    return note(fmt::format("{} {}", dir(d), b == platform::Button::Left ? "left" : "right"));
  }
  Result<void> scroll(int32_t steps, platform::Axis a) override {
    return note(fmt::format("scroll {} {}", steps, a == platform::Axis::Vertical ? "v" : "h"));
  }
  Result<std::pair<int32_t, int32_t>> position() override {
    if (auto r = note("position"); !r) return fail(r.error());
    return std::pair{7, -9};
  }
  Result<void> key(const platform::Key& k, platform::Direction d) override {
    return note(fmt::format("{} {}", dir(d), key_name(k)));
  }
  Result<void> type_text(std::string_view text) override { return note(fmt::format("type {}", text)); }

  static std::string key_name(const platform::Key& k) {
    if (auto* n = std::get_if<NamedKey>(&k)) return fmt::format("named{}", static_cast<int>(*n));
    if (auto* m = std::get_if<platform::Modifier>(&k)) {
      static const char* names[] = {"Command", "Control", "Shift", "Option"};
      return names[static_cast<int>(*m)];
    }
    std::string s;
    util::append_utf8(s, std::get<char32_t>(k));
    return "'" + s + "'";
  }

 private:
  static const char* dir(platform::Direction d) {
    return d == platform::Direction::Press ? "press" : d == platform::Direction::Release ? "release" : "click";
  }
  Result<void> note(std::string call) {
    const bool matches = !fail_prefix.empty() && call.starts_with(fail_prefix);
    calls.push_back(std::move(call));
    if (matches && --fail_at == 0) return fail("boom");
    return {};
  }
};

std::string named(NamedKey k) { return fmt::format("named{}", static_cast<int>(k)); }

// Sets or clears environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(DesktopCrop, ClampsTheRectangleOntoTheImage) {
  struct Case {
    uint32_t w, h;
    Rect in, out;
  } cases[] = {
      {1920, 1080, {5000, 5000, 100, 100}, {1919, 1079, 1, 1}},  // beyond the image: last pixel
      {1920, 1080, {100, 100, 0, 0}, {100, 100, 1, 1}},          // empty becomes one pixel
      {1920, 1080, {1900, 0, 100, 50}, {1900, 0, 20, 50}},       // cut at the right edge
      {1920, 1080, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {1920, 1080, {10, 20, UINT32_MAX, UINT32_MAX}, {10, 20, 1910, 1060}},
      {0, 0, {5, 5, 5, 5}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_ctl::clamp_crop(c.w, c.h, c.in), c.out) << c.in.x << "," << c.in.y << " on " << c.w;
}

TEST(DesktopShot, NamesFilesAfterTheMillisecondAndNeverReplacesOne) {
  qav_test::TempDir tmp;
  const auto dir = tmp.path() / "data" / "images";  // created on demand
  util::RgbaImage img{3, 2, std::vector<uint8_t>(3 * 2 * 4, 0x80)};
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

  auto first = desktop_ctl::save_shot(dir, img, at);
  auto second = desktop_ctl::save_shot(dir, img, at);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(testsupport::full_match(first->filename().string(), R"(shot_\d{8}_\d{6}123\.png)"))
      << *first;
  EXPECT_EQ(second->filename().string(), first->stem().string() + "_1.png");
  for (const auto& p : {*first, *second}) {
    auto back = util::read_png(p);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    EXPECT_EQ(back->rgba, img.rgba);
  }

  // A folder that cannot be made: the save fails with its message and leaves nothing.
  const auto blocked = tmp.path() / "file";
  ASSERT_TRUE(util::write_file(blocked, "x"));
  auto bad = desktop_ctl::save_shot(blocked / "images", img, at);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("截图保存失败: ")) << bad.error();
}

TEST(DesktopKeys, NamedKeysAreMatchedAfterLowerCasing) {
  const std::pair<const char*, std::optional<NamedKey>> cases[] = {
      {"Enter", NamedKey::Return},    {"ENTER", NamedKey::Return},       {"return", NamedKey::Return},
      {"Del", NamedKey::ForwardDelete}, {"delete", NamedKey::Backspace}, {"BackSpace", NamedKey::Backspace},
      {"Esc", NamedKey::Escape},      {"PageDown", NamedKey::PageDown},  {"uparrow", NamedKey::Up},
      {"F1", NamedKey::F1},           {"f12", NamedKey::F12},            {"f13", std::nullopt},
      {"a", std::nullopt},            {"", std::nullopt},                {"enter ", std::nullopt},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(desktop_ctl::named_key(name), key) << name;
}

TEST(DesktopMouse, ActionsDriveTheSessionAndReportWhatTheyDid) {
  struct Case {
    const char* action;
    Json args;
    std::vector<std::string> calls;
    Json result;
  } cases[] = {
      {"position", Json::object(), {"position"}, {{"x", 7}, {"y", -9}}},
      {"move", {{"x", 12.9}, {"y", -3.7}}, {"move 12 -3"}, {{"ok", true}, {"action", "move"}, {"x", 12}, {"y", -3}}},
      {"move", {{"x", 1e12}, {"y", -1e12}}, {"move 2147483647 -2147483648"},
       {{"ok", true}, {"action", "move"}, {"x", INT32_MAX}, {"y", INT32_MIN}}},
      {"click", {{"x", 5}, {"y", 6}}, {"move 5 6", "click left"}, {{"ok", true}, {"action", "click"}}},
      {"double_click", {{"x", 5}, {"y", 6}}, {"move 5 6", "click left", "click left"},
       {{"ok", true}, {"action", "double_click"}}},
      {"right_click", {{"x", 5}, {"y", 6}}, {"move 5 6", "click right"}, {{"ok", true}, {"action", "right_click"}}},
      {"drag", {{"x", 0}, {"y", 0}, {"x2", 10}, {"y2", 0}},
       {"move 0 0", "press left", "move 0 0", "move 1 0", "move 2 0", "move 3 0", "move 4 0", "move 5 0", "move 5 0",
        "move 6 0", "move 7 0", "move 8 0", "move 9 0", "move 10 0", "release left"},
       {{"ok", true}, {"action", "drag"}, {"from", {0, 0}}, {"to", {10, 0}}}},
      {"scroll", {{"dy", 2.9}}, {"scroll 2 v"}, {{"ok", true}, {"action", "scroll"}}},
      {"scroll", {{"dx", -1}, {"dy", 0}}, {"scroll -1 h"}, {{"ok", true}, {"action", "scroll"}}},
      {"scroll", {{"dx", 3}, {"dy", -4}}, {"scroll -4 v", "scroll 3 h"}, {{"ok", true}, {"action", "scroll"}}},
  };
  for (const auto& c : cases) {
    FakeSession s;
    auto r = desktop_ctl::mouse(s, c.action, c.args);
    ASSERT_TRUE(r) << c.action << ": " << r.error();
    EXPECT_EQ(*r, c.result) << c.action;
    EXPECT_EQ(s.calls, c.calls) << c.action;
  }

  // A drag backwards ends exactly on its target; one between the far ends of the range does not
  // overflow on the way.
  FakeSession back;
  ASSERT_TRUE(desktop_ctl::mouse(back, "drag", {{"x", 10}, {"y", 0}, {"x2", 0}, {"y2", 0}}));
  EXPECT_EQ(back.calls[back.calls.size() - 2], "move 0 0");
  FakeSession far;
  ASSERT_TRUE(desktop_ctl::mouse(far, "drag", {{"x", -3e9}, {"y", 3e9}, {"x2", 3e9}, {"y2", -3e9}}));
  EXPECT_EQ(far.calls[far.calls.size() - 2], "move 2147483647 -2147483648");
  EXPECT_EQ(far.calls[7], "move -1 0");  // the midpoint of the sixth step
}

TEST(DesktopMouse, RefusesBadArgumentsBeforeTouchingTheDesktop) {
  const std::tuple<const char*, Json, std::string> cases[] = {
      {"move", {{"x", "100"}, {"y", 5}}, "Missing parameter: x"},
      {"click", Json::object(), "Missing parameter: x"},
      {"click", {{"x", 1}}, "Missing parameter: y"},
      {"move", nullptr, "Missing parameter: x"},
      {"drag", {{"x", 1}, {"y", 2}, {"x2", 3}}, "Missing parameter: y2"},
      {"scroll", {{"dx", 0}}, "scroll needs a non-zero dx or dy"},
      {"scroll", {{"dx", "5"}, {"dy", 0.4}}, "scroll needs a non-zero dx or dy"},
      {"Click", {{"x", 1}, {"y", 2}},
       "Unknown action 'Click'; available: position, move, click, double_click, right_click, drag, scroll"},
  };
  for (const auto& [action, args, error] : cases) {
    FakeSession s;
    auto r = desktop_ctl::mouse(s, action, args);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error(), error);
    EXPECT_TRUE(s.calls.empty()) << action;
  }
}

TEST(DesktopMouse, AFailedStepEndsTheActionAndADragLetsGoOfTheButton) {
  const std::string failed = desktop_ctl::ie2s("boom");
  EXPECT_EQ(failed, "输入合成失败: boom（macOS 需辅助功能授权；Linux Wayland 受限请用 X11）");

  // The fourth move of a drag fails: no further moves, and the pressed button comes up.
  FakeSession drag;
  drag.fail_prefix = "move";
  drag.fail_at = 4;
  auto r = desktop_ctl::mouse(drag, "drag", {{"x", 0}, {"y", 0}, {"x2", 120}, {"y2", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failed);
  EXPECT_EQ(drag.calls, (std::vector<std::string>{"move 0 0", "press left", "move 10 0", "move 20 0", "move 30 0",
                                                  "release left"}));

  // The release itself fails: the button is asked to come up once more.
  FakeSession rel;
  rel.fail_prefix = "release";
  rel.fail_at = 1;
  r = desktop_ctl::mouse(rel, "drag", {{"x", 0}, {"y", 0}, {"x2", 12}, {"y2", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(std::count(rel.calls.begin(), rel.calls.end(), "release left"), 2);

  // A click whose move fails never clicks; a failed position read is reported the same way.
  FakeSession click;
  click.fail_prefix = "move";
  click.fail_at = 1;
  EXPECT_EQ(ctl_error_of(desktop_ctl::mouse(click, "click", {{"x", 1}, {"y", 1}})), failed);
  EXPECT_EQ(click.calls, std::vector<std::string>{"move 1 1"});
  FakeSession pos;
  pos.fail_prefix = "position";
  pos.fail_at = 1;
  EXPECT_EQ(ctl_error_of(desktop_ctl::mouse(pos, "position", Json::object())), failed);
}

TEST(DesktopKeyboard, TypesTextAndPressesKeysWithModifiers) {
  struct Case {
    const char* action;
    Json args;
    std::vector<std::string> calls;
    Json result;
  } cases[] = {
      {"type", {{"text", "héllo"}}, {"type héllo"}, {{"ok", true}, {"action", "type"}, {"chars", 5}}},
      {"key", {{"key", "Enter"}}, {"click " + named(NamedKey::Return)}, {{"ok", true}, {"action", "key"}, {"key", "Enter"}}},
      {"key", {{"key", "A"}}, {"click 'A'"}, {{"ok", true}, {"action", "key"}, {"key", "A"}}},
      {"key", {{"key", "中"}}, {"click '中'"}, {{"ok", true}, {"action", "key"}, {"key", "中"}}},
      {"key", {{"key", "Del"}, {"cmd", true}, {"shift", "true"}},
       {"press Command", "click " + named(NamedKey::ForwardDelete), "release Command"},
       {{"ok", true}, {"action", "key"}, {"key", "Del"}}},
      {"key", {{"key", "s"}, {"option", true}, {"shift", true}, {"ctrl", true}, {"cmd", true}},
       {"press Command", "press Control", "press Shift", "press Option", "click 's'", "release Option",
        "release Shift", "release Control", "release Command"},
       {{"ok", true}, {"action", "key"}, {"key", "s"}}},
  };
  for (const auto& c : cases) {
    FakeSession s;
    auto r = desktop_ctl::keyboard(s, c.action, c.args);
    ASSERT_TRUE(r) << c.args.dump() << ": " << r.error();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(s.calls, c.calls) << c.args.dump();
  }
}

TEST(DesktopKeyboard, RefusalsAndFailures) {
  const std::string unknown_key =
      "Unknown key '{}'; use a single character or a named key "
      "(return/tab/space/delete/escape/home/end/pageup/pagedown/left/right/up/down/f1-f12)";
  const std::tuple<const char*, Json, std::string, std::vector<std::string>> cases[] = {
      {"type", Json::object(), "Missing parameter: text", {}},
      {"type", {{"text", 5}}, "Missing parameter: text", {}},
      {"type", {{"text", ""}}, "text cannot be empty", {}},
      {"key", {{"ctrl", true}}, "Missing parameter: key", {}},
      {"key", {{"key", "ab"}}, fmt::format(fmt::runtime(unknown_key), "ab"), {}},
      {"key", {{"key", ""}}, fmt::format(fmt::runtime(unknown_key), ""), {}},
      {"key", {{"key", "F13"}}, fmt::format(fmt::runtime(unknown_key), "F13"), {}},
      // The held modifier is let go by closing the session, not here.
      {"key", {{"key", "nope"}, {"ctrl", true}}, fmt::format(fmt::runtime(unknown_key), "nope"), {"press Control"}},
      {"press", {{"key", "a"}}, "Unknown action 'press'; available: type, key", {}},
  };
  for (const auto& [action, args, error, calls] : cases) {
    FakeSession s;
    auto r = desktop_ctl::keyboard(s, action, args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(s.calls, calls) << args.dump();
  }

  FakeSession typing;
  typing.fail_prefix = "type";
  typing.fail_at = 1;
  EXPECT_EQ(ctl_error_of(desktop_ctl::keyboard(typing, "type", {{"text", "x"}})), "文本输入失败: boom");
  FakeSession mod;
  mod.fail_prefix = "press Shift";
  mod.fail_at = 1;
  EXPECT_EQ(ctl_error_of(desktop_ctl::keyboard(mod, "key", {{"key", "a"}, {"ctrl", true}, {"shift", true}})),
            desktop_ctl::ie2s("boom"));
  EXPECT_EQ(mod.calls, (std::vector<std::string>{"press Control", "press Shift"}));
}

TEST(DesktopInputTurn, ServesTurnsInTheOrderTheyWereTaken) {
  std::vector<desktop_ctl::InputTurn> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(desktop_ctl::InputTurn::take());
  // A turn given up without waiting does not hold back the ones after it.
  turns.erase(turns.begin() + 2);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  const int ids[] = {0, 1, 3};
  // Started last-first, so only the queue can put them in order.
  for (int i = 2; i >= 0; --i) {
    threads.emplace_back([&, i, turn = std::move(turns[static_cast<size_t>(i)])] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (2 - i)));
      turn.wait();
      std::lock_guard lock(mu);
      order.push_back(ids[i]);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST(DesktopTools, SwitchesComeFirstThenTheAction) {
  qav_test::TempDir tmp;
  const Json odd[] = {nullptr, Json::object(), {{"action", 5}}, {{"display", -1}, {"x", "1"}}, Json::array()};
  for (const auto& p : odd) {
    EXPECT_EQ(ctl_error_of(registry::screen_tool(false, p, tmp.path())), registry::kScreenOff);
    EXPECT_EQ(ctl_error_of(registry::mouse_tool(false, p)), registry::kMouseOff);
    EXPECT_EQ(ctl_error_of(registry::keyboard_tool(false, p)), registry::kKeyboardOff);
  }
  EXPECT_EQ(registry::kMouseOff,
            "mouse 能力未开启：请在 设置 → AI 行为设置 → 工具权限 打开（macOS 首次使用还需在 系统设置 → "
            "隐私与安全性 → 辅助功能 中授权）");
  for (const Json& p : {Json(nullptr), Json::object(), Json{{"action", 5}}, Json{{"action", nullptr}}}) {
    EXPECT_EQ(ctl_error_of(registry::mouse_tool(true, p)), "Missing parameter: action");
    EXPECT_EQ(ctl_error_of(registry::keyboard_tool(true, p)), "Missing parameter: action");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(DesktopNoDisplay, ErrorsNameTheMissingDisplay) {
  qav_test::TempDir tmp;
  EnvGuard env;
  env.set("DISPLAY", nullptr);
  env.set("WAYLAND_DISPLAY", nullptr);
#if QAV_TEST_DESKTOP
  const std::string reason = "no X display: DISPLAY is not set";
#else
  const std::string reason = "this build of QAV has no desktop support";
#endif
  EXPECT_EQ(ctl_error_of(desktop_ctl::mouse("position", Json::object())), "输入合成初始化失败: " + reason);
  // The session opens before the action is looked at.
  EXPECT_EQ(ctl_error_of(desktop_ctl::keyboard("bogus", Json::object())), "输入合成初始化失败: " + reason);
  EXPECT_EQ(ctl_error_of(desktop_ctl::screenshot(tmp.path(), 0, std::nullopt)), "枚举显示器失败: " + reason);
  // The handlers pass the backend's text on unchanged.
  EXPECT_EQ(ctl_error_of(registry::screen_tool(true, Json::object(), tmp.path())), "枚举显示器失败: " + reason);
  EXPECT_EQ(ctl_error_of(registry::mouse_tool(true, {{"action", "position"}})), "输入合成初始化失败: " + reason);

#if QAV_TEST_DESKTOP
  env.set("WAYLAND_DISPLAY", "wayland-1");
  auto wl = desktop_ctl::mouse("position", Json::object());
  ASSERT_FALSE(wl);
  EXPECT_NE(wl.error().find("Wayland session (WAYLAND_DISPLAY=wayland-1)"), std::string::npos) << wl.error();
  env.set("WAYLAND_DISPLAY", nullptr);
  // A display number nobody serves.
  env.set("DISPLAY", ":54321");
  EXPECT_EQ(ctl_error_of(desktop_ctl::screenshot(tmp.path(), 0, std::nullopt)),
            "枚举显示器失败: cannot open X display \":54321\"");
#endif
}

TEST(DesktopTools, AStoppedCallReturnsAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ctl_error_of(registry::mouse_tool(true, {{"action", "position"}}, stop.get_token())),
            "Tool call cancelled");
  EXPECT_EQ(ctl_error_of(registry::keyboard_tool(true, {{"action", "type"}}, stop.get_token())), "Tool call cancelled");
}
