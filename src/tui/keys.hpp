#pragma once
// Key events and the decoder that turns the bytes of a terminal in raw mode into them. The
// decoder understands the xterm family: CSI and SS3 sequences for cursor, editing and function
// keys (with modifier parameters), control characters, Alt as an escape prefix and UTF-8 text.
// Mouse reports, focus changes and paste markers are consumed and dropped. One decoder belongs
// to one reader thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tui::full {

enum class KeyCode : uint8_t {
  Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown, Tab, BackTab,
  Delete, Insert, F, Char, Null, Esc, Other
};

enum KeyMod : uint8_t { kShift = 1, kAlt = 2, kCtrl = 4 };

enum class KeyKind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;  // for Char
  uint8_t fn = 0;   // for F: 1..12
  uint8_t mods = 0;
  KeyKind kind = KeyKind::Press;
  bool operator==(const KeyEvent&) const = default;
};

class KeyDecoder {
 public:
  // Decodes as much of the bytes seen so far as is complete; an incomplete sequence waits for
  // the next bytes.
  std::vector<KeyEvent> feed(std::string_view bytes);
  // Whether bytes wait for more (a lone Esc is indistinguishable from the start of a sequence).
  bool pending() const { return !buf_.empty(); }
  // No more bytes came in time: what waits is taken as typed (a lone escape is the Esc key).
  std::vector<KeyEvent> flush();

 private:
  // Decodes one event at the front of buf_; returns the bytes used, 0 when incomplete.
  size_t decode_one(std::vector<KeyEvent>& out, bool final);
  std::string buf_;
};

}  // namespace tui::full
