#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_ctl/desktop_ctl.hpp"
#include "util/casemap.hpp"
#include "util/utf8.hpp"

namespace desktop_ctl {

namespace {

using namespace std::chrono_literals;
using platform::Axis;
using platform::Button;
using platform::Direction;

constexpr auto kClickPause = 40ms;
constexpr auto kDragPause = 20ms;
constexpr int kDragSteps = 12;

// A JSON number as a 32-bit integer: the fraction dropped toward zero, the ends saturated.
int32_t to_i32(const Json& v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  if (v.is_number_unsigned()) return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), hi));
  if (v.is_number_integer()) return static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), lo, hi));
  const double d = v.get<double>();
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(lo)) return static_cast<int32_t>(lo);
  if (d >= static_cast<double>(hi)) return static_cast<int32_t>(hi);
  return static_cast<int32_t>(std::trunc(d));
}

const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<std::pair<int32_t, int32_t>> coords(const Json& args, const char* a, const char* b) {
  const Json* va = member(args, a);
  if (va == nullptr || !va->is_number()) return fail("Missing parameter: {}", a);
  const Json* vb = member(args, b);
  if (vb == nullptr || !vb->is_number()) return fail("Missing parameter: {}", b);
  return std::pair{to_i32(*va), to_i32(*vb)};
}

int32_t number_or_zero(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v != nullptr && v->is_number() ? to_i32(*v) : 0;
}

bool flag(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Lets go of the left button unless the drag released it itself.
struct ButtonGuard {
  platform::InputSession& s;
  bool held = false;
  ~ButtonGuard() {
    if (held) (void)s.button(Button::Left, Direction::Release);
  }
};

Result<Json> click(platform::InputSession& s, std::pair<int32_t, int32_t> at, Button b, int times,
                   const char* action) {
  if (auto r = s.move_to(at.first, at.second); !r) return fail(ie2s(r.error()));
  for (int i = 0; i < times; ++i) {
    if (auto r = s.button(b, Direction::Click); !r) return fail(ie2s(r.error()));
    std::this_thread::sleep_for(kClickPause);
  }
  return Json{{"ok", true}, {"action", action}};
}

Result<Json> drag(platform::InputSession& s, const Json& args) {
  auto from = coords(args, "x", "y");
  if (!from) return fail(from.error());
  auto to = coords(args, "x2", "y2");
  if (!to) return fail(to.error());
  const auto [x, y] = *from;
  const auto [x2, y2] = *to;
  if (auto r = s.move_to(x, y); !r) return fail(ie2s(r.error()));
  ButtonGuard guard{s};
  if (auto r = s.button(Button::Left, Direction::Press); !r) return fail(ie2s(r.error()));
  guard.held = true;
  for (int64_t i = 1; i <= kDragSteps; ++i) {
    // 64-bit so that far-apart ends cannot overflow; each point lies between the two ends.
    const auto px = static_cast<int32_t>(x + i * (int64_t{x2} - x) / kDragSteps);
    const auto py = static_cast<int32_t>(y + i * (int64_t{y2} - y) / kDragSteps);
    if (auto r = s.move_to(px, py); !r) return fail(ie2s(r.error()));
    std::this_thread::sleep_for(kDragPause);
  }
  if (auto r = s.button(Button::Left, Direction::Release); !r) return fail(ie2s(r.error()));
  guard.held = false;
  return Json{{"ok", true}, {"action", "drag"}, {"from", {x, y}}, {"to", {x2, y2}}};
}

Result<Json> scroll(platform::InputSession& s, const Json& args) {
  const int32_t dx = number_or_zero(args, "dx"), dy = number_or_zero(args, "dy");
  if (dx == 0 && dy == 0) return fail("scroll needs a non-zero dx or dy");
  if (dy != 0) {
    if (auto r = s.scroll(dy, Axis::Vertical); !r) return fail(ie2s(r.error()));
  }
  if (dx != 0) {
    if (auto r = s.scroll(dx, Axis::Horizontal); !r) return fail(ie2s(r.error()));
  }
  return Json{{"ok", true}, {"action", "scroll"}};
}

Result<Json> press_key(platform::InputSession& s, const Json& args) {
  const Json* k = member(args, "key");
  if (k == nullptr || !k->is_string()) return fail("Missing parameter: key");
  const std::string& key = k->get_ref<const std::string&>();

  static constexpr std::pair<const char*, platform::Modifier> kMods[] = {
      {"cmd", platform::Modifier::Command},
      {"ctrl", platform::Modifier::Control},
      {"shift", platform::Modifier::Shift},
      {"option", platform::Modifier::Option},
  };
  std::vector<platform::Modifier> held;
  for (const auto& [name, mod] : kMods) {
    if (!flag(args, name)) continue;
    // On a later failure the held modifiers are let go when the session closes.
    if (auto r = s.key(mod, Direction::Press); !r) return fail(ie2s(r.error()));
    held.push_back(mod);
  }

  platform::Key resolved;
  if (auto named = named_key(key)) {
    resolved = *named;
  } else if (util::is_valid_utf8(key) && util::char_count(key) == 1) {
    size_t i = 0;
    resolved = util::next_char(key, i);
  } else {
    return fail(
        "Unknown key '{}'; use a single character or a named key "
        "(return/tab/space/delete/escape/home/end/pageup/pagedown/left/right/up/down/f1-f12)",
        key);
  }
  if (auto r = s.key(resolved, Direction::Click); !r) return fail(ie2s(r.error()));
  for (auto it = held.rbegin(); it != held.rend(); ++it) (void)s.key(*it, Direction::Release);
  return Json{{"ok", true}, {"action", "key"}, {"key", key}};
}

Result<Json> type_text(platform::InputSession& s, const Json& args) {
  const Json* t = member(args, "text");
  if (t == nullptr || !t->is_string()) return fail("Missing parameter: text");
  const std::string& text = t->get_ref<const std::string&>();
  if (text.empty()) return fail("text cannot be empty");
  if (auto r = s.type_text(text); !r) return fail("文本输入失败: {}", r.error());
  return Json{{"ok", true}, {"action", "type"}, {"chars", util::char_count(text)}};
}

// The process-wide queue behind InputTurn.
struct TurnQueue {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 0;
  uint64_t serving = 0;
  std::set<uint64_t> ended;  // ended out of order, waiting for the ones before them
};
TurnQueue& turns() {
  static TurnQueue q;
  return q;
}

}  // namespace

std::optional<platform::NamedKey> named_key(std::string_view name) {
  using K = platform::NamedKey;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"return", K::Return},      {"enter", K::Return},        {"tab", K::Tab},
      {"space", K::Space},        {"delete", K::Backspace},    {"backspace", K::Backspace},
      {"del", K::ForwardDelete},  {"forwarddelete", K::ForwardDelete},
      {"escape", K::Escape},      {"esc", K::Escape},          {"home", K::Home},
      {"end", K::End},            {"pageup", K::PageUp},       {"pagedown", K::PageDown},
      {"left", K::Left},          {"leftarrow", K::Left},      {"right", K::Right},
      {"rightarrow", K::Right},   {"up", K::Up},               {"uparrow", K::Up},
      {"down", K::Down},          {"downarrow", K::Down},      {"f1", K::F1},
      {"f2", K::F2},              {"f3", K::F3},               {"f4", K::F4},
      {"f5", K::F5},              {"f6", K::F6},               {"f7", K::F7},
      {"f8", K::F8},              {"f9", K::F9},               {"f10", K::F10},
      {"f11", K::F11},            {"f12", K::F12},
  };
  const std::string lower = util::unicode_lower(name);
  for (const auto& [n, k] : kNames)
    if (n == lower) return k;
  return std::nullopt;
}

Result<std::unique_ptr<platform::InputSession>> open_input() {
  auto s = platform::open_input();
  if (!s) return fail("输入合成初始化失败: {}", s.error());
  return s;
}

std::string ie2s(std::string_view platform_message) {
  return fmt::format("输入合成失败: {}（macOS 需辅助功能授权；Linux Wayland 受限请用 X11）", platform_message);
}

Result<Json> mouse(platform::InputSession& s, std::string_view action, const Json& args) {
  if (action == "position") {
    auto p = s.position();
    if (!p) return fail(ie2s(p.error()));
    return Json{{"x", p->first}, {"y", p->second}};
  }
  if (action == "move") {
    auto at = coords(args, "x", "y");
    if (!at) return fail(at.error());
    if (auto r = s.move_to(at->first, at->second); !r) return fail(ie2s(r.error()));
    return Json{{"ok", true}, {"action", "move"}, {"x", at->first}, {"y", at->second}};
  }
  if (action == "click" || action == "double_click" || action == "right_click") {
    auto at = coords(args, "x", "y");
    if (!at) return fail(at.error());
    if (action == "click") return click(s, *at, Button::Left, 1, "click");
    if (action == "double_click") return click(s, *at, Button::Left, 2, "double_click");
    return click(s, *at, Button::Right, 1, "right_click");
  }
  if (action == "drag") return drag(s, args);
  if (action == "scroll") return scroll(s, args);
  return fail("Unknown action '{}'; available: position, move, click, double_click, right_click, drag, scroll", action);
}

Result<Json> mouse(std::string_view action, const Json& args) {
  auto s = open_input();
  if (!s) return fail(s.error());
  return mouse(**s, action, args);
}

Result<Json> keyboard(platform::InputSession& s, std::string_view action, const Json& args) {
  if (action == "type") return type_text(s, args);
  if (action == "key") return press_key(s, args);
  return fail("Unknown action '{}'; available: type, key", action);
}

Result<Json> keyboard(std::string_view action, const Json& args) {
  auto s = open_input();
  if (!s) return fail(s.error());
  return keyboard(**s, action, args);
}

InputTurn InputTurn::take() {
  std::lock_guard lock(turns().mu);
  return InputTurn(turns().next++);
}

void InputTurn::wait() const {
  if (!ticket_) return;
  std::unique_lock lock(turns().mu);
  turns().cv.wait(lock, [&] { return turns().serving == *ticket_; });
}

InputTurn& InputTurn::operator=(InputTurn&& o) noexcept {
  if (this != &o) {
    InputTurn gone(std::move(*this));  // our old place ends here
    ticket_ = o.ticket_;
    o.ticket_.reset();
  }
  return *this;
}

InputTurn::~InputTurn() {
  if (!ticket_) return;
  {
    std::lock_guard lock(turns().mu);
    TurnQueue& q = turns();
    q.ended.insert(*ticket_);
    while (q.ended.erase(q.serving) != 0) ++q.serving;
  }
  turns().cv.notify_all();
}

}  // namespace desktop_ctl
