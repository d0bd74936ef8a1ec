#pragma once
// What every terminal mode shares: the kinds of output lines, the verdict of one handled line,
// the output handle through which a handled line writes, the help text and the slash commands
// offered for completion. The output handle is cheap to copy; any thread may use it.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tui {

enum class MsgKind : uint8_t { Info = 0, User = 1, Ai = 2, Tool = 3, Error = 4, Separator = 5 };

enum class Flow : uint8_t { Continue = 0, Quit = 1 };

// One output line. `append` continues the newest line when it has the same kind (a streamed
// answer arrives piece by piece); otherwise it starts a line of its own.
struct Line {
  MsgKind kind = MsgKind::Info;
  std::string text;
  bool append = false;
};

// Holds a sender or nothing. With a sender every line is queued without waiting (a refused send
// drops the line silently); without one the line is printed on standard output.
class Out {
 public:
  using Sender = std::function<bool(Line)>;

  Out() = default;
  explicit Out(Sender send) : send_(std::move(send)) {}

  void line_with_kind(MsgKind kind, std::string text);
  void line(std::string_view text) { line_with_kind(MsgKind::Info, std::string(text)); }
  // A piece of a streamed text: continues the newest line of that kind.
  void append_with_kind(MsgKind kind, std::string text);

 private:
  void deliver(Line l);
  Sender send_;
};

// The help text of the slash commands (21 lines, no newline after the last).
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
    "Anything else \u2192 chat with AI.";

// The command words offered by tab completion, in help order; no aliases.
inline constexpr std::array<std::string_view, 19> kCommandNames = {
    "/help", "/sessions", "/new",      "/use",   "/rename", "/delete", "/clear",
    "/goals", "/todo",    "/approval", "/interrupt", "/tools", "/runtimes", "/mem",
    "/mems", "/pwd",      "/cd",       "/install-cli", "/quit"};

}  // namespace tui
