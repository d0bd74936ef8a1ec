#pragma once
// Display widths and word wrapping for the full-screen terminal. Widths follow the East Asian
// Width and emoji presentation properties (wide: 2 columns), combining marks and format
// characters take none; a grapheme cluster is drawn as one cell of its widest character.
// Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tui::full {

// Columns of one code point: 0, 1 or 2. Control characters count 0 (they are never drawn).
int char_width(char32_t c);

// One grapheme cluster of a text: its bytes and its columns (0 only for a lone zero-width mark).
struct Cluster {
  std::string_view text;
  int width = 0;
};

// The clusters of `s` in order. `s` must be valid UTF-8 (see printable()).
std::vector<Cluster> clusters(std::string_view s);

// Columns of a text, cluster by cluster.
size_t text_width(std::string_view s);

// The text as it may reach the terminal: invalid UTF-8 replaced, a tab as four blanks, every
// other control character (escape included) removed. Line breaks stay when `keep_newlines`.
std::string printable(std::string_view s, bool keep_newlines);

// Word wrap of one line (no line breaks) to `width` columns: rows break where the Unicode line
// breaking rules allow (between words, between CJK characters); a word wider than a row is cut
// between clusters. Blanks at a break are dropped; leading blanks of the line stay. An empty
// line gives one empty row; a width of 0 gives no rows.
std::vector<std::string> wrap(std::string_view line, size_t width);

}  // namespace tui::full
