#pragma once
// The vocabulary that both terminal modes share: the kind of an output line, the output handle
// through which the slash-command handler writes, the handler's verdict and the line-mode prompt.
//
// An Out either prints straight to standard output (line mode) or queues (kind, text) pairs on
// an unbounded channel that the full-screen loop drains. Any thread may write through it; no
// call ever waits or fails toward the caller.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/channel.hpp"

namespace state {
class Ctx;
}

namespace tui {

enum class MsgKind : uint8_t { Info = 0, User = 1, Ai = 2, Tool = 3, Error = 4, Separator = 5 };

enum class Flow : uint8_t { Continue = 0, Quit = 1 };

using OutLine = std::pair<MsgKind, std::string>;
using OutChannel = util::Channel<OutLine>;

class Out {
 public:
  // Prints to standard output.
  Out() = default;
  // Queues on `channel`; a channel the receiver has closed drops what is sent.
  explicit Out(std::shared_ptr<OutChannel> channel) : channel_(std::move(channel)) {}

  // One line: queued, or printed as "{}\n", coloured by kind when standard output is a terminal.
  void line_with_kind(MsgKind kind, std::string text);
  void line(std::string_view text) { line_with_kind(MsgKind::Info, std::string(text)); }

  // A piece of an answer as it streams in. Printed at once without a line break (coloured as
  // `kind` on a terminal); an Out with a channel shows whole lines only and ignores pieces.
  // Returns whether the piece was shown.
  bool piece(MsgKind kind, std::string_view text);
  // Whether pieces are shown (the caller then prints no second copy of the whole text).
  bool shows_pieces() const { return !channel_; }

 private:
  std::shared_ptr<OutChannel> channel_;
};

// The text of one line as printed directly: coloured when `tty`, unchanged otherwise.
std::string format_line(MsgKind kind, std::string_view text, bool tty);

// The line-mode prompt on a terminal: "[title]" (first 16 characters, "Untitled" for a blank
// title or no active session), the active provider's model ("none") and the session's first six
// id characters ("------"), then "qav>".
std::string ansi_prompt(state::Ctx& ctx);

// Whether standard output is a terminal, asked anew each time.
bool stdout_is_tty();

// Writes all of `text` to standard output and flushes; errors are ignored.
void write_stdout(std::string_view text);

}  // namespace tui
