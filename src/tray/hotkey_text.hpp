#pragma once
// The hotkey text of the settings ("Alt+Shift+Q"): modifiers and one key joined by "+", names
// compared without regard to case, white space around the whole and around each part ignored.
// Modifiers: Alt/Option, Shift, Ctrl/Control, Super/Meta/Cmd/Command, and CmdOrCtrl /
// CommandOrControl (Control here). Keys: A-Z, 0-9, F1-F24, Space, Enter/Return, Tab,
// Esc/Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, the arrows (Up or
// ArrowUp, ...) and the punctuation keys by their character. Pure; any thread.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tray {

// The GTK accelerator for the text ("<Alt><Shift>q"), or why the text is no hotkey.
Result<std::string> parse_hotkey(std::string_view text);

}  // namespace tray
