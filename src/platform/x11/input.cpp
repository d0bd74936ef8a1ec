#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/input.hpp"
#include "platform/x11/connection.hpp"
#include "util/utf8.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;

// XTEST has no scroll amount: each step is one wheel click (buttons 4 to 7). A huge count
// would keep the server busy for hours, so one call sends at most this many.
constexpr int32_t kMaxScrollSteps = 10000;
// Clients look keys up when they read the event, so a borrowed key code keeps its temporary
// symbol this long after the last key using it was sent.
constexpr auto kRemapGrace = 200ms;

KeySym named_sym(NamedKey k) {
  switch (k) {
    case NamedKey::Return: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Space: return XK_space;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::ForwardDelete: return XK_Delete;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Prior;
    case NamedKey::PageDown: return XK_Next;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Up: return XK_Up;
    case NamedKey::Down: return XK_Down;
    default: return XK_F1 + (static_cast<int>(k) - static_cast<int>(NamedKey::F1));
  }
}

KeySym modifier_sym(Modifier m) {
  switch (m) {
    case Modifier::Command: return XK_Super_L;
    case Modifier::Control: return XK_Control_L;
    case Modifier::Shift: return XK_Shift_L;
    case Modifier::Option: return XK_Alt_L;
  }
  return NoSymbol;
}

// The key symbol that types a character; NoSymbol for control characters without a key.
KeySym char_sym(char32_t c) {
  switch (c) {
    case '\n':
    case '\r': return XK_Return;
    case '\t': return XK_Tab;
    case '\b': return XK_BackSpace;
    case 0x1b: return XK_Escape;
    case 0x7f: return XK_Delete;
    default: break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xa0)) return NoSymbol;
  if (c < 0x100) return static_cast<KeySym>(c);  // Latin-1 symbols are the code points
  return static_cast<KeySym>(0x01000000u | c);
}

// A key code and whether Shift selects the symbol on it.
struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

class X11Session final : public InputSession {
 public:
  explicit X11Session(std::unique_ptr<x11::Connection> conn) : conn_(std::move(conn)), dpy_(conn_->dpy()) {
    XDisplayKeycodes(dpy_, &min_code_, &max_code_);
    load_map();
    shift_l_ = XKeysymToKeycode(dpy_, XK_Shift_L);
    shift_r_ = XKeysymToKeycode(dpy_, XK_Shift_R);
  }

  ~X11Session() override {
    // Keys left down (modifiers of a failed key action) go up, newest first.
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    pressed_.clear();
    (void)conn_->sync();
    if (!borrowed_.empty() && !conn_->lost()) {
      std::this_thread::sleep_for(kRemapGrace);
      for (const auto& b : borrowed_) {
        std::vector<KeySym> none(static_cast<size_t>(per_code_), NoSymbol);
        XChangeKeyboardMapping(dpy_, b.code, per_code_, none.data(), 1);
      }
      (void)conn_->sync();
    }
  }

  Result<void> move_to(int32_t x, int32_t y) override {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
    return conn_->sync();
  }

  Result<void> button(Button b, Direction d) override {
    const unsigned n = b == Button::Left ? 1 : 3;
    if (d != Direction::Release) XTestFakeButtonEvent(dpy_, n, True, CurrentTime);
    if (d != Direction::Press) XTestFakeButtonEvent(dpy_, n, False, CurrentTime);
    return conn_->sync();
  }

  Result<void> scroll(int32_t steps, Axis axis) override {
    const unsigned n = axis == Axis::Vertical ? (steps > 0 ? 5 : 4) : (steps > 0 ? 7 : 6);
    const int64_t count = std::min<int64_t>(steps < 0 ? -int64_t{steps} : int64_t{steps}, kMaxScrollSteps);
    for (int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(dpy_, n, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, n, False, CurrentTime);
      if (i % 256 == 255) {
        if (auto ok = conn_->sync(); !ok) return ok;
      }
    }
    return conn_->sync();
  }

  Result<std::pair<int32_t, int32_t>> position() override {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    if (auto ok = conn_->sync(); !ok) return fail(ok.error());
    return std::pair<int32_t, int32_t>{rx, ry};
  }

  Result<void> key(const Key& k, Direction d) override {
    KeySym sym = NoSymbol;
    if (auto* n = std::get_if<NamedKey>(&k)) sym = named_sym(*n);
    else if (auto* m = std::get_if<Modifier>(&k)) sym = modifier_sym(*m);
    else sym = char_sym(std::get<char32_t>(k));
    if (sym == NoSymbol) return fail("no key types U+{:04X}", static_cast<uint32_t>(std::get<char32_t>(k)));
    auto stroke = stroke_for(sym);
    if (!stroke) return fail(stroke.error());
    send(*stroke, d);
    return conn_->sync();
  }

  Result<void> type_text(std::string_view text) override {
    size_t i = 0;
    while (i < text.size()) {
      const char32_t c = util::next_char(text, i);
      // A CR LF pair is one line break.
      if (c == '\r' && i < text.size() && text[i] == '\n') continue;
      const KeySym sym = char_sym(c);
      if (sym == NoSymbol) continue;
      auto stroke = stroke_for(sym);
      if (!stroke) return fail(stroke.error());
      send(*stroke, Direction::Click);
      XFlush(dpy_);
    }
    return conn_->sync();
  }

 private:
  struct Borrowed {
    KeyCode code;
    KeySym sym;
  };

  // The core keyboard map: symbols per key code, unshifted and shifted (group 1).
  void load_map() {
    const int count = max_code_ - min_code_ + 1;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_code_), count, &per_code_);
    map_.assign(static_cast<size_t>(count), {NoSymbol, NoSymbol});
    free_.clear();
    if (syms == nullptr) return;
    for (int i = 0; i < count; ++i) {
      const KeySym* s = syms + static_cast<ptrdiff_t>(i) * per_code_;
      bool empty = true;
      for (int j = 0; j < per_code_; ++j) empty = empty && s[j] == NoSymbol;
      KeySym lower = s[0], upper = per_code_ > 1 ? s[1] : NoSymbol;
      if (upper == NoSymbol) XConvertCase(s[0], &lower, &upper);
      map_[static_cast<size_t>(i)] = {lower, upper};
      if (empty) free_.push_back(static_cast<KeyCode>(min_code_ + i));
    }
    XFree(syms);
    // Borrow from the top: low codes are the ones real keyboards send.
    std::reverse(free_.begin(), free_.end());
  }

  Result<Stroke> stroke_for(KeySym sym) {
    for (int level = 0; level < 2; ++level)
      for (size_t i = 0; i < map_.size(); ++i)
        if ((level == 0 ? map_[i].first : map_[i].second) == sym)
          return Stroke{static_cast<KeyCode>(min_code_ + static_cast<int>(i)), level == 1};
    return borrow(sym);
  }

  // Puts the symbol on a key code that has none, for this session only.
  Result<Stroke> borrow(KeySym sym) {
    KeyCode code = 0;
    if (borrowed_.size() < free_.size()) {
      code = free_[borrowed_.size()];
    } else if (!borrowed_.empty()) {
      // Every free code is in use: reuse the oldest once clients had time to read its keys.
      XSync(dpy_, False);
      std::this_thread::sleep_for(kRemapGrace);
      code = borrowed_.front().code;
      borrowed_.erase(borrowed_.begin());
    } else {
      return fail("the keyboard map has no free key code for the symbol 0x{:x}", sym);
    }
    std::vector<KeySym> syms(static_cast<size_t>(std::max(per_code_, 2)), NoSymbol);
    syms[0] = syms[1] = sym;
    XChangeKeyboardMapping(dpy_, code, static_cast<int>(syms.size()), syms.data(), 1);
    if (auto ok = conn_->sync(); !ok) return fail(ok.error());
    borrowed_.push_back({code, sym});
    map_[static_cast<size_t>(code - min_code_)] = {sym, sym};
    return Stroke{code, false};
  }

  bool holds(KeyCode code) const { return std::find(pressed_.begin(), pressed_.end(), code) != pressed_.end(); }

  void press(KeyCode code) {
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    if (!holds(code)) pressed_.push_back(code);
  }
  void release(KeyCode code) {
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    std::erase(pressed_, code);
  }

  // Sends one key, adding Shift around it when its symbol sits on the shifted level and this
  // session does not hold Shift already.
  void send(const Stroke& s, Direction d) {
    if (d != Direction::Release) {
      if (s.shift && shift_l_ != 0 && !holds(shift_l_) && !holds(shift_r_)) {
        press(shift_l_);
        shifted_.push_back(s.code);
      }
      press(s.code);
    }
    if (d != Direction::Press) {
      release(s.code);
      if (auto it = std::find(shifted_.begin(), shifted_.end(), s.code); it != shifted_.end()) {
        shifted_.erase(it);
        release(shift_l_);
      }
    }
  }

  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_;
  int min_code_ = 8, max_code_ = 255, per_code_ = 1;
  std::vector<std::pair<KeySym, KeySym>> map_;
  std::vector<KeyCode> free_;
  std::vector<Borrowed> borrowed_;
  std::vector<KeyCode> pressed_;
  // Keys held down with a Shift that this session added for them.
  std::vector<KeyCode> shifted_;
  KeyCode shift_l_ = 0, shift_r_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputSession>> open_input() {
  auto conn = x11::Connection::open();
  if (!conn) return fail(conn.error());
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->dpy(), &ev, &err, &major, &minor))
    return fail("X display \"{}\" has no XTEST extension", (*conn)->name());
  // Input still reaches the server while another client holds a server grab.
  XTestGrabControl((*conn)->dpy(), True);
  return std::unique_ptr<InputSession>(new X11Session(std::move(*conn)));
}

}  // namespace platform
