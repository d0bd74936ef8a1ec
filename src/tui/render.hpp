#pragma once
// One frame of the full-screen interface: the status bar on the top row, the message area with
// an optional side panel on its left, and the three-row input box at the bottom. gather_*
// read the shared stores (each under its own lock, one at a time); compose() and the draw_*
// functions only lay out what they are given, so tests can draw frames without a terminal.
#include <filesystem>
#include <string>
#include <vector>

#include "tui/app.hpp"
#include "tui/screen.hpp"

namespace state {
class Ctx;
}

namespace tui::full {

struct StatusInfo {
  std::string title;
  std::string short_id;
  std::string approval;
  std::string folder;
  std::string model;
  uint64_t message_count = 0;
  bool busy = false;
};

struct PanelContent {
  std::string title;
  std::vector<std::string> entries;
};

inline constexpr int kPanelWidth = 30;

StatusInfo gather_status(state::Ctx& ctx, const App& app);
PanelContent gather_panel(state::Ctx& ctx, SidePanel panel);
// The status bar's folder: the last component of `root`, trailing separators ignored; empty for
// the file system's root.
std::string folder_name(const std::filesystem::path& root);
// The local time as "%H:%M".
std::string now_hhmm();

// Lays out a whole frame of `buf`'s size; `hhmm` is the time shown on every message row.
void compose(Buffer& buf, const StatusInfo& status, const PanelContent& panel, const App& app,
             const std::string& hhmm);

void draw_status_bar(Buffer& buf, Rect area, const StatusInfo& status, const App& app);
void draw_message_area(Buffer& buf, Rect area, const App& app, const std::string& hhmm);
void draw_side_panel(Buffer& buf, Rect area, const PanelContent& panel);
void draw_input_box(Buffer& buf, Rect area, const App& app);

}  // namespace tui::full
