#include "tui/keys.hpp"

#include "util/utf8.hpp"

namespace tui::full {

namespace {

KeyEvent key(KeyCode code, uint8_t mods = 0) { return KeyEvent{code, 0, 0, mods, KeyKind::Press}; }
KeyEvent chr(char32_t c, uint8_t mods = 0) { return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press}; }
KeyEvent fkey(uint8_t n, uint8_t mods = 0) { return KeyEvent{KeyCode::F, 0, n, mods, KeyKind::Press}; }

// xterm's modifier parameter is 1 + (shift 1, alt 2, ctrl 4).
uint8_t mods_of(int param) { return param > 1 ? static_cast<uint8_t>((param - 1) & 7) : 0; }

// A control byte or DEL as a key; nullopt-like Other for bytes that are not.
KeyEvent control(unsigned char b) {
  switch (b) {
    case 0x00: return key(KeyCode::Null);
    case 0x09: return key(KeyCode::Tab);
    case 0x0a:
    case 0x0d: return key(KeyCode::Enter);
    // Terminals send either for the Backspace key; Ctrl+H is one of them.
    case 0x08:
    case 0x7f: return key(KeyCode::Backspace);
    case 0x1b: return key(KeyCode::Esc);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return chr(static_cast<char32_t>('a' + b - 1), kCtrl);
  if (b >= 0x1c && b <= 0x1f) return chr(static_cast<char32_t>('4' + b - 0x1c), kCtrl);
  return key(KeyCode::Other);
}

// The key of a complete CSI sequence: params and final byte.
bool csi_key(std::string_view params, char final, KeyEvent& out) {
  std::vector<int> p;
  int v = -1;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      v = (v < 0 ? 0 : v) * 10 + (c - '0');
      if (v > 100000) return false;
    } else if (c == ';') {
      p.push_back(v < 0 ? 1 : v);
      v = -1;
    } else {
      return false;  // private markers (<, ?, ...): mouse reports and the like
    }
  }
  if (v >= 0 || !params.empty()) p.push_back(v < 0 ? 1 : v);
  uint8_t mods = p.size() >= 2 ? mods_of(p[1]) : 0;
  switch (final) {
    case 'A': out = key(KeyCode::Up, mods); return true;
    case 'B': out = key(KeyCode::Down, mods); return true;
    case 'C': out = key(KeyCode::Right, mods); return true;
    case 'D': out = key(KeyCode::Left, mods); return true;
    case 'H': out = key(KeyCode::Home, mods); return true;
    case 'F': out = key(KeyCode::End, mods); return true;
    case 'Z': out = key(KeyCode::BackTab, kShift); return true;
    case 'P': out = fkey(1, mods); return true;
    case 'Q': out = fkey(2, mods); return true;
    case 'R': out = fkey(3, mods); return true;
    case 'S': out = fkey(4, mods); return true;
    case '~': break;
    default: return false;
  }
  if (p.empty()) return false;
  switch (p[0]) {
    case 1: case 7: out = key(KeyCode::Home, mods); return true;
    case 4: case 8: out = key(KeyCode::End, mods); return true;
    case 2: out = key(KeyCode::Insert, mods); return true;
    case 3: out = key(KeyCode::Delete, mods); return true;
    case 5: out = key(KeyCode::PageUp, mods); return true;
    case 6: out = key(KeyCode::PageDown, mods); return true;
    case 11: case 12: case 13: case 14: case 15: out = fkey(static_cast<uint8_t>(p[0] - 10), mods); return true;
    case 17: case 18: case 19: case 20: case 21: out = fkey(static_cast<uint8_t>(p[0] - 11), mods); return true;
    case 23: case 24: out = fkey(static_cast<uint8_t>(p[0] - 12), mods); return true;
    default: return false;  // paste markers (200, 201) and unknown keys
  }
}

}  // namespace

size_t KeyDecoder::decode_one(std::vector<KeyEvent>& out, bool final) {
  const std::string& b = buf_;
  unsigned char c0 = static_cast<unsigned char>(b[0]);
  if (c0 == 0x1b) {
    if (b.size() == 1) {
      if (!final) return 0;
      out.push_back(key(KeyCode::Esc));
      return 1;
    }
    char c1 = b[1];
    if (c1 == '[') {
      if (b.size() >= 3 && b[2] == 'M') {  // X10 mouse report: three bytes follow
        if (b.size() < 6) return final ? b.size() : 0;
        return 6;
      }
      size_t i = 2;
      while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) <= 0x3f) ++i;
      if (i >= b.size()) {
        if (!final) return 0;
        out.push_back(key(KeyCode::Esc));  // a lone Esc followed by typed text
        return 1;
      }
      unsigned char fin = static_cast<unsigned char>(b[i]);
      if (fin < 0x40 || fin > 0x7e) {
        out.push_back(key(KeyCode::Esc));
        return 1;
      }
      KeyEvent k;
      if (csi_key(std::string_view(b).substr(2, i - 2), static_cast<char>(fin), k)) out.push_back(k);
      return i + 1;
    }
    if (c1 == 'O') {
      if (b.size() < 3) {
        if (!final) return 0;
        out.push_back(chr('O', kAlt));
        return 2;
      }
      KeyEvent k;
      if (csi_key("", b[2], k)) out.push_back(k);
      return 3;
    }
    if (c1 == 0x1b) {
      out.push_back(key(KeyCode::Esc));
      return 1;
    }
    // Alt held: the escape prefixes the key.
    buf_.erase(0, 1);
    std::vector<KeyEvent> inner;
    size_t used = decode_one(inner, final);
    buf_.insert(0, 1, '\x1b');
    if (used == 0) return 0;
    for (auto& k : inner) {
      k.mods |= kAlt;
      out.push_back(k);
    }
    return used + 1;
  }
  if (c0 < 0x20 || c0 == 0x7f) {
    out.push_back(control(c0));
    return 1;
  }
  // UTF-8 text: wait for the whole character.
  size_t need = c0 < 0x80 ? 1 : (c0 >> 5) == 6 ? 2 : (c0 >> 4) == 14 ? 3 : (c0 >> 3) == 30 ? 4 : 1;
  if (b.size() < need && !final) {
    for (size_t i = 1; i < b.size(); ++i)
      if ((static_cast<unsigned char>(b[i]) & 0xc0) != 0x80) need = i;  // broken sequence
    if (b.size() < need) return 0;
  }
  size_t i = 0;
  char32_t ch = util::next_char(std::string_view(b).substr(0, std::min(need, b.size())), i);
  out.push_back(chr(ch, ch < 0x80 && ch >= 'A' && ch <= 'Z' ? kShift : 0));
  return i;
}

std::vector<KeyEvent> KeyDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyEvent> out;
  while (!buf_.empty()) {
    size_t used = decode_one(out, false);
    if (used == 0) break;
    buf_.erase(0, used);
  }
  return out;
}

std::vector<KeyEvent> KeyDecoder::flush() {
  std::vector<KeyEvent> out;
  while (!buf_.empty()) {
    size_t used = decode_one(out, true);
    if (used == 0) used = 1;
    buf_.erase(0, used);
  }
  return out;
}

}  // namespace tui::full
