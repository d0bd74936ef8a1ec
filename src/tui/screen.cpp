#include "tui/screen.hpp"

#include <fmt/format.h>

#include "tui/text.hpp"

namespace tui::full {

Buffer::Buffer(int width, int height)
    : w_(width < 0 ? 0 : width), h_(height < 0 ? 0 : height), cells_(static_cast<size_t>(w_) * static_cast<size_t>(h_)) {}

// A cell about to be overwritten may be one half of a wide cluster; the other half would be
// left dangling, so it becomes a blank.
void Buffer::clear_wide_at(int x, int y) {
  Cell& c = cell(x, y);
  if (c.sym.empty() && x > 0) {
    cell(x - 1, y) = Cell{" ", cell(x - 1, y).style};
  } else if (x + 1 < w_ && cell(x + 1, y).sym.empty()) {
    cell(x + 1, y) = Cell{" ", c.style};
  }
}

int Buffer::put(int x, int y, std::string_view text, Style style, int max_w) {
  if (y < 0 || y >= h_ || x < 0 || x >= w_) return 0;
  int limit = std::min(max_w, w_ - x);
  int used = 0;
  for (const auto& c : clusters(text)) {
    if (c.width == 0) {
      // A lone mark joins the cell before it.
      if (used > 0) {
        int px = x + used - 1;
        if (cell(px, y).sym.empty() && px > 0) --px;
        cell(px, y).sym += c.text;
      }
      continue;
    }
    if (used + c.width > limit) break;
    int cx = x + used;
    clear_wide_at(cx, y);
    if (c.width == 2) clear_wide_at(cx + 1, y);
    cell(cx, y) = Cell{std::string(c.text), style};
    if (c.width == 2) cell(cx + 1, y) = Cell{"", style};
    used += c.width;
  }
  return used;
}

void Buffer::set(int x, int y, std::string_view sym, Style style) {
  if (y < 0 || y >= h_ || x < 0 || x >= w_) return;
  clear_wide_at(x, y);
  cell(x, y) = Cell{std::string(sym), style};
}

void Buffer::restyle(int x, int y, Style style) {
  if (y < 0 || y >= h_ || x < 0 || x >= w_) return;
  if (cell(x, y).sym.empty() && x > 0) --x;
  cell(x, y).style = style;
  if (x + 1 < w_ && cell(x + 1, y).sym.empty()) cell(x + 1, y).style = style;
}

namespace {

void sgr(std::string& out, const Style& s) {
  out += "\x1b[0";
  if (s.bold) out += ";1";
  if (s.fg >= 0) fmt::format_to(std::back_inserter(out), ";{}", s.fg < 8 ? 30 + s.fg : 90 + s.fg - 8);
  if (s.bg >= 0) fmt::format_to(std::back_inserter(out), ";{}", s.bg < 8 ? 40 + s.bg : 100 + s.bg - 8);
  out += 'm';
}

// Writes the cells of `next` for which `changed` holds, left to right, top to bottom.
template <class Changed>
std::string emit(const Buffer& next, Changed&& changed) {
  std::string out;
  Style cur;  // assumed reset at the start
  bool styled = false;
  int cx = -1, cy = -1;
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& c = next.at(x, y);
      if (c.sym.empty() || !changed(x, y)) continue;
      if (cx != x || cy != y) fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      if (c.style != cur) {
        sgr(out, c.style);
        cur = c.style;
        styled = true;
      }
      out += c.sym;
      bool wide = x + 1 < next.width() && next.at(x + 1, y).sym.empty();
      cx = x + (wide ? 2 : 1);
      cy = y;
    }
  }
  if (styled && cur != Style{}) out += "\x1b[0m";
  return out;
}

}  // namespace

std::string diff(const Buffer& prev, const Buffer& next) {
  if (prev.width() != next.width() || prev.height() != next.height()) return repaint(next);
  return emit(next, [&](int x, int y) {
    if (!(prev.at(x, y) == next.at(x, y))) return true;
    // A wide cluster whose right half changed in `prev` must be written again.
    return x + 1 < next.width() && next.at(x + 1, y).sym.empty() && !(prev.at(x + 1, y) == next.at(x + 1, y));
  });
}

std::string repaint(const Buffer& next) {
  std::string out = "\x1b[0m\x1b[2J";
  out += emit(next, [&](int x, int y) { return !(next.at(x, y) == Cell{}); });
  return out;
}

}  // namespace tui::full
