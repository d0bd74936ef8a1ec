#include "util/utf8.hpp"

namespace util {

namespace {

// Length of the valid sequence starting at s[i], or 0 when the bytes there are invalid.
// `maximal` receives the length of the maximal invalid subpart when invalid.
size_t seq_len(std::string_view s, size_t i, size_t* maximal = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    if (maximal) *maximal = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) break;
  }
  if (k == need + 1) return need + 1;
  if (maximal) *maximal = k;
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
bool is_ws(char32_t c) { return is_white_space(c); }
}  // namespace

char32_t next_char(std::string_view s, size_t& i) {
  size_t bad = 1;
  size_t n = seq_len(s, i, &bad);
  if (n == 0) {
    i += bad;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view cut_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands before the start of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string cut_bytes_ellipsis(std::string_view s, size_t max_bytes, std::string_view ellipsis) {
  std::string out(cut_bytes(s, max_bytes));
  if (out.size() < s.size()) out.append(ellipsis);
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

std::string_view cut_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

std::string cut_chars_ellipsis(std::string_view s, size_t n, std::string_view ellipsis) {
  std::string out(cut_chars(s, n));
  if (out.size() < s.size()) out.append(ellipsis);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = next_char(s, i);
    if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!is_ws(next_char(s, i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Find the start of the last character before e.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    size_t i = st;
    char32_t cp = next_char(s, i);
    if (i != e || !is_ws(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::vector<std::string> split_list_text(std::string_view s) {
  static constexpr std::string_view kSeparators[] = {",", ";", "\xEF\xBC\x8C", "\xEF\xBC\x9B"};  // U+FF0C, U+FF1B
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t len = 0;
    for (auto sep : kSeparators)
      if (s.substr(i, sep.size()) == sep) {
        len = sep.size();
        break;
      }
    if (len == 0) {
      ++i;
      continue;
    }
    out.emplace_back(s.substr(start, i - start));
    i += len;
    start = i;
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string_view trim_end(std::string_view s) {
  std::string_view t = trim(s);
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::string_view trim_start(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!is_ws(next_char(s, i))) break;
    b = i;
  }
  return s.substr(b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace util
