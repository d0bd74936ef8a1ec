#pragma once
// The state of the full-screen interface and what a key does to it. The event loop owns the one
// App of a run and is the only code that changes it, so it has no lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/keys.hpp"
#include "terminal/out.hpp"

namespace tui::full {

enum class SidePanel : uint8_t { Hidden = 0, Sessions = 1, Tools = 2, Goals = 3 };

struct App {
  static constexpr size_t kMaxMessages = 8000;

  std::string input;
  size_t cursor = 0;  // byte offset into input, on a character boundary
  std::vector<std::string> history;
  std::optional<size_t> history_pos;
  std::vector<std::pair<MsgKind, std::string>> messages;
  size_t scroll = 0;  // screen rows back from the end of the content
  bool busy = false;
  SidePanel panel = SidePanel::Hidden;
  // The input outgrew kMaxLineBytes: it was dropped, and typed characters are dropped until Enter.
  bool too_long = false;

  // Starts with the help text as the only message.
  App();

  // Appends one message; beyond the cap the oldest are dropped.
  void push(MsgKind kind, std::string text);
  // A piece of a streamed text: continues the newest message when it has that kind.
  void append(MsgKind kind, std::string_view text);
  // Completes the last word of a slash line from the command table, or lists the candidates.
  void tab_complete();
};

// What the loop does after a key has been applied to the App.
enum class KeyAction : uint8_t {
  None,       // nothing changed: no redraw
  Redraw,
  Quit,       // leave the loop at once
  Submit,     // run `line` as a turn (the App is already busy)
  Interrupt,  // ask the running turn to stop, then redraw
};

struct KeyOutcome {
  KeyAction action = KeyAction::None;
  std::string line;
};

// Applies one key event to the App: editing, history, scrolling, panels, completion and the
// quit keys.
KeyOutcome apply_key(App& app, const KeyEvent& key);

}  // namespace tui::full
