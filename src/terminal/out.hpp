#pragma once
// The vocabulary that both terminal modes share: the kind of an output line, the output handle
// through which the slash-command handler writes, the handler's verdict and the line-mode prompt.
//
// An Out either prints straight to standard output (line mode) or queues lines on an unbounded
// channel that the full-screen loop drains. Any thread may write through it; no call ever waits
// or fails toward the caller. Printed text never carries control characters to the terminal
// (see visible_text).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// The longest input line either terminal mode takes (a paste included); a longer one is
// refused whole with kLineTooLong.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;
inline constexpr std::string_view kLineTooLong = "Line too long: more than 1048576 bytes; skipped";
// Line mode's answer to an input line that is not UTF-8.
inline constexpr std::string_view kLineNotUtf8 = "Line skipped: not valid UTF-8";

// One queued line; `append` continues the newest message of the same kind (a streamed piece).
struct OutLine {
  MsgKind kind = MsgKind::Info;
  std::string text;
  bool append = false;
};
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

  // A piece of an answer as it streams in. Printed at once without a line break (the colour of
  // `kind` starts with the first piece on a terminal); with a channel the first piece of a run
  // opens a new message and the others continue it. Returns whether the piece was shown.
  bool piece(MsgKind kind, std::string_view text);
  // Ends a run of pieces with a line break (and the colour's reset); nothing when none is open.
  void end_pieces();

 private:
  std::shared_ptr<OutChannel> channel_;
  bool open_ = false;
  bool open_tty_ = false;
  MsgKind open_kind_ = MsgKind::Ai;
  std::string held_;  // the start of a character that the next piece completes
};

// Where the terminal shows turns that no typed line started (the follow-up turn of a finished
// background job): the running mode's output, once the mode has attached it. Any thread.
class BackgroundOut {
 public:
  // Line mode: standard output.
  void attach_stdout();
  // Full screen: its output channel; null detaches.
  void attach(std::shared_ptr<OutChannel> channel);
  // A fresh output handle over what is attached; none while nothing is.
  std::optional<Out> make() const;

 private:
  mutable std::mutex mu_;
  bool attached_ = false;
  std::shared_ptr<OutChannel> channel_;
};

// The text with every control character but line feed and tab made visible (C0 controls and DEL
// as their Unicode control pictures, "␛" for escape; C1 controls as "<U+009B>") and invalid
// UTF-8 replaced, so that stored or model-written text cannot steer the terminal.
std::string visible_text(std::string_view text);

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
