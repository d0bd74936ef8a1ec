#pragma once
// A screen of cells and the bytes that turn one screen into another. A frame is drawn into a
// Buffer; diff() compares it with the frame the terminal shows and writes only the cells that
// changed, moving the cursor and switching colours only where needed. Not thread-safe: one
// Buffer belongs to one drawer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tui::full {

// Colours are 16-colour palette indexes; -1 is the terminal's default.
enum Colour : int8_t {
  kDefault = -1, kBlack = 0, kRed = 1, kGreen = 2, kYellow = 3, kCyan = 6, kDarkGrey = 8, kWhite = 15
};

struct Style {
  int8_t fg = kDefault;
  int8_t bg = kDefault;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Cell {
  std::string sym = " ";  // one grapheme cluster; empty for the right half of a wide one
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(int width, int height);

  int width() const { return w_; }
  int height() const { return h_; }
  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y * w_ + x)]; }

  // Writes `text` (printable, one line) from column x of row y, at most `max_w` columns and never
  // past the right edge; a wide cluster that would not fit whole is left out. Returns the
  // columns written.
  int put(int x, int y, std::string_view text, Style style, int max_w);
  // Sets one cell to a narrow symbol.
  void set(int x, int y, std::string_view sym, Style style);
  // Restyles the cell at (x, y), or both halves of a wide cluster there.
  void restyle(int x, int y, Style style);

 private:
  Cell& cell(int x, int y) { return cells_[static_cast<size_t>(y * w_ + x)]; }
  void clear_wide_at(int x, int y);
  int w_ = 0, h_ = 0;
  std::vector<Cell> cells_;
};

// The bytes that change a terminal showing `prev` into `next` (same size). Leaves the colours
// reset when it changed them.
std::string diff(const Buffer& prev, const Buffer& next);

// The bytes that draw `next` on a terminal in an unknown state: reset, clear, then every cell
// that is not a default blank.
std::string repaint(const Buffer& next);

}  // namespace tui::full
