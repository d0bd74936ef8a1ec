#pragma once
// Synthetic keyboard and mouse input. An InputSession is one connection to the desktop's input
// system, used by one thread at a time; several sessions may live at once on different threads.
// Destroying a session releases every key it pressed and has not released (mouse buttons are
// the caller's business) and undoes any change it made to the keyboard map.
//
// Every failure is a Result error carrying the platform's own message; nothing ends the
// process, not even a lost connection to the display server. The Linux backend speaks X11 with
// the XTEST extension; a build without desktop support opens no session at all.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "util/result.hpp"

namespace platform {

enum class Button : uint8_t { Left, Right };
enum class Direction : uint8_t { Press, Release, Click };
enum class Axis : uint8_t { Vertical, Horizontal };

enum class NamedKey : uint8_t {
  Return, Tab, Space, Backspace, ForwardDelete, Escape, Home, End, PageUp, PageDown,
  Left, Right, Up, Down,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Command is the Super key on Linux; Option is Alt.
enum class Modifier : uint8_t { Command, Control, Shift, Option };

// A named key, a modifier, or the key that types one character (its case kept: 'A' is typed
// with Shift).
using Key = std::variant<NamedKey, Modifier, char32_t>;

class InputSession {
 public:
  virtual ~InputSession() = default;

  // Moves the pointer to an absolute position of the global screen space (origin top-left).
  virtual Result<void> move_to(int32_t x, int32_t y) = 0;
  virtual Result<void> button(Button b, Direction d) = 0;
  // Whole wheel steps; positive scrolls down (vertical) or right (horizontal).
  virtual Result<void> scroll(int32_t steps, Axis axis) = 0;
  virtual Result<std::pair<int32_t, int32_t>> position() = 0;
  virtual Result<void> key(const Key& k, Direction d) = 0;
  // Types UTF-8 text into the focused window, characters missing from the keyboard map included.
  virtual Result<void> type_text(std::string_view text) = 0;
};

// Opens a session with default settings; the error says why there is no desktop to drive (no X
// display, a Wayland session without X, a server without XTEST, a build without desktop support).
Result<std::unique_ptr<InputSession>> open_input();

}  // namespace platform
