#pragma once
// The terminal's slash commands: the nineteen names that completion offers, in help order, with
// their help columns, and the help text built from them. Plain constants, no dependencies, so
// that both terminal modes (and their tests) can include it.
#include <array>
#include <cstddef>
#include <string_view>

namespace tui {

struct SlashCommand {
  std::string_view name;   // "/help": what completion inserts
  std::string_view usage;  // "/new [title]": the help text's command column
  std::string_view about;  // "Create and switch session": the help text's description
};

inline constexpr std::array<SlashCommand, 19> kSlashCommands{{
    {"/help", "/help", "Show this help"},
    {"/sessions", "/sessions", "List sessions"},
    {"/new", "/new [title]", "Create and switch session"},
    {"/use", "/use <id>", "Switch session (prefix OK)"},
    {"/rename", "/rename [id] <t>", "Rename session"},
    {"/delete", "/delete [id]", "Delete session"},
    {"/clear", "/clear", "Clear messages (keep session)"},
    {"/goals", "/goals", "List goals"},
    {"/todo", "/todo", "List todos"},
    {"/approval", "/approval [m]", "Approval mode: ask | auto | allow_all"},
    {"/interrupt", "/interrupt", "Stop current turn"},
    {"/tools", "/tools", "List tools"},
    {"/runtimes", "/runtimes", "List runtimes"},
    {"/mem", "/mem <text>", "Save a memory"},
    {"/mems", "/mems", "List memories"},
    {"/pwd", "/pwd", "Show workspace root"},
    {"/cd", "/cd <path>", "Change workspace"},
    {"/install-cli", "/install-cli", "Install 'qav' to PATH"},
    {"/quit", "/quit", "Exit"},
}};

// The help text: "Commands:", one line per command (two blanks, the usage padded to 17
// characters, the description), then "Anything else → chat with AI."; no final newline.
inline constexpr std::string_view kHelpText =
    "Commands:\n"
    "  /help            Show this help\n"
    "  /sessions        List sessions\n"
    "  /new [title]     Create and switch session\n"
    "  /use <id>        Switch session (prefix OK)\n"
    "  /rename [id] <t> Rename session\n"
    "  /delete [id]     Delete session\n"
    "  /clear           Clear messages (keep session)\n"
    "  /goals           List goals\n"
    "  /todo            List todos\n"
    "  /approval [m]    Approval mode: ask | auto | allow_all\n"
    "  /interrupt       Stop current turn\n"
    "  /tools           List tools\n"
    "  /runtimes        List runtimes\n"
    "  /mem <text>      Save a memory\n"
    "  /mems            List memories\n"
    "  /pwd             Show workspace root\n"
    "  /cd <path>       Change workspace\n"
    "  /install-cli     Install 'qav' to PATH\n"
    "  /quit            Exit\n"
    "Anything else → chat with AI.";

}  // namespace tui
