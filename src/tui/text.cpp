#include "tui/text.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "util/utf8.hpp"

namespace tui::full {

namespace {

// Break iterators are costly to make; each thread keeps its own pair.
icu::BreakIterator* iterator(bool line) {
  thread_local std::unique_ptr<icu::BreakIterator> chars, lines;
  auto& slot = line ? lines : chars;
  if (!slot) {
    UErrorCode st = U_ZERO_ERROR;
    slot.reset(line ? icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), st)
                    : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) slot.reset();
  }
  return slot.get();
}

// Calls fn(begin, end) for each segment between the iterator's boundaries over `s`.
template <class F>
void segments(std::string_view s, bool line, F&& fn) {
  if (s.empty()) return;
  icu::BreakIterator* bi = iterator(line);
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = bi ? utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &st) : nullptr;
  if (!bi || U_FAILURE(st) || !ut) {
    // No ICU data: one segment per code point.
    for (size_t i = 0; i < s.size();) {
      size_t b = i;
      util::next_char(s, i);
      fn(b, i);
    }
    if (ut) utext_close(ut);
    return;
  }
  bi->setText(ut, st);
  int32_t prev = bi->first();
  for (int32_t next = bi->next(); next != icu::BreakIterator::DONE; next = bi->next()) {
    fn(static_cast<size_t>(prev), static_cast<size_t>(next));
    prev = next;
  }
  // The iterator keeps a pointer to the text; detach it before the text goes away.
  bi->setText(icu::UnicodeString());
  utext_close(ut);
}

int cluster_width(std::string_view c) {
  int w = 0;
  for (size_t i = 0; i < c.size();) {
    int cw = char_width(util::next_char(c, i));
    if (cw > w) w = cw;
  }
  return w;
}

}  // namespace

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  if (c == 0x200b || (c >= 0x1160 && c <= 0x11ff)) return 0;  // zero-width space, Hangul vowels/finals
  int8_t gc = static_cast<int8_t>(u_charType(static_cast<UChar32>(c)));
  if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR) return 0;
  int ea = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

std::vector<Cluster> clusters(std::string_view s) {
  std::vector<Cluster> out;
  segments(s, false, [&](size_t b, size_t e) {
    std::string_view c = s.substr(b, e - b);
    out.push_back(Cluster{c, cluster_width(c)});
  });
  return out;
}

size_t text_width(std::string_view s) {
  size_t w = 0;
  for (const auto& c : clusters(s)) w += static_cast<size_t>(c.width);
  return w;
}

std::string printable(std::string_view s, bool keep_newlines) {
  std::string in = util::is_valid_utf8(s) ? std::string(s) : util::lossy_utf8(s);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t b = i;
    char32_t c = util::next_char(in, i);
    if (c == '\t') {
      out += "    ";
    } else if (c == '\n' && keep_newlines) {
      out += '\n';
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      continue;
    } else {
      out.append(in, b, i - b);
    }
  }
  return out;
}

std::vector<std::string> wrap(std::string_view line, size_t width) {
  std::vector<std::string> rows;
  if (width == 0) return rows;
  std::string cur;
  size_t cur_w = 0;
  auto flush = [&] {
    rows.push_back(std::move(cur));
    cur.clear();
    cur_w = 0;
  };
  segments(line, true, [&](size_t b, size_t e) {
    std::string_view seg = line.substr(b, e - b);
    size_t word_end = seg.find_last_not_of(' ');
    std::string_view word = word_end == std::string_view::npos ? std::string_view{} : seg.substr(0, word_end + 1);
    size_t blanks = seg.size() - word.size();
    size_t ww = text_width(word);
    if (cur_w + ww > width) {
      if (cur_w > 0) flush();
      if (ww > width) {
        for (const auto& c : clusters(word)) {
          size_t cw = static_cast<size_t>(c.width);
          if (cur_w + cw > width && cur_w > 0) flush();
          cur += c.text;
          cur_w += cw;
        }
        word = {};
      }
    }
    cur += word;
    cur_w += text_width(word);
    // Blanks that do not fit hang past the row's end and are dropped.
    for (size_t i = 0; i < blanks && cur_w < width; ++i) {
      cur += ' ';
      ++cur_w;
    }
  });
  if (!cur.empty() || rows.empty()) flush();
  return rows;
}

}  // namespace tui::full
