#pragma once
// The full-screen terminal interface: the terminal set-up and its restoration, the key-reader
// thread, the event loop and the background turns.
//
// Every submitted line goes to a Driver on a turn thread of its own; the driver's output lines,
// its stream events and its verdict come back to the loop through one ordered queue, together
// with the keys, so that a verdict never overtakes the lines of its own turn. The loop owns the
// App alone and redraws after each event it handles.
//
// The terminal is restored (raw mode left, alternate screen left, mouse reporting off, cursor
// shown) on every way out: the guard's release, an exception unwinding the loop, exit(), a
// termination signal, std::terminate and a fatal signal of any thread.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tui/app.hpp"
#include "tui/screen.hpp"
#include "terminal/out.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace tui::full {

// What the interface needs of the rest of the terminal (the slash-command handler and the stop of
// the active session's turn). handle() runs on a turn thread, one line at a time; request_stop()
// is called from the loop while a line runs.
class Driver {
 public:
  virtual ~Driver() = default;
  // Runs one submitted line (a slash command or a chat message) to its end. Lines for the user
  // go to `out`; a chat turn reports its stream events (objects with a "type": "round_start",
  // "delta", "think", "usage", "net_retry", "round_tools_starting", "tools", "continue", "final",
  // "error") through `on_event`, which shows the answer as it streams and the tool calls.
  virtual Result<Flow> handle(const std::string& line, Out& out,
                              const std::function<void(const nlohmann::json&)>& on_event) = 0;
  // Asks the running turn of the active session to stop; true when one was told to.
  virtual bool request_stop() = 0;
  // Where the lines of turns that no typed line started go while the interface runs (null at
  // its end); their lines are shown as they arrive.
  virtual void attach_background(std::shared_ptr<OutChannel>) {}
  // Called once, when the first screen has been drawn.
  virtual void shown() {}
};

// One line for the message area. `append` continues the newest message when it has the same
// kind (a streamed answer arrives piece by piece).
struct Line {
  MsgKind kind = MsgKind::Info;
  std::string text;
  bool append = false;
};

// The lines that one stream event shows: answer pieces continue the streamed answer, a finished
// tool round gives one line per call and one with its arguments; other events show nothing.
void show_stream_event(const nlohmann::json& event, const std::function<void(Line)>& show);

// Raw mode, alternate screen and mouse reporting on the given descriptors for its lifetime, and
// the drawing of frames. One per process at a time.
class TerminalGuard {
 public:
  // Sets the terminal up; on failure undoes what it had done and gives the reason.
  static Result<std::unique_ptr<TerminalGuard>> enter(int in_fd, int out_fd);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  int in_fd() const { return in_fd_; }
  // The terminal's size in columns and rows (80x24 when it cannot be read).
  std::pair<int, int> size() const;
  // Writes the cells of `frame` that differ from the frame shown last (all of them after a
  // size change); the write error, if any.
  Result<void> draw(Buffer frame);

 private:
  TerminalGuard(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_, out_fd_;
  Buffer shown_;
  bool have_shown_ = false;
};

// Restores the terminal if a guard holds it. Async-signal-safe and idempotent.
void restore_terminal() noexcept;

// Runs the interface on the calling thread until it is to end; false (with nothing changed)
// when the terminal could not be set up. The caller ends the process.
bool run_session(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<Driver> driver, int in_fd = 0, int out_fd = 1);

// The terminal mode's full-screen entry: runs the interface, records "app.quit" and ends the
// process with code 0; when the terminal cannot be set up, `line_mode` runs instead (it never
// returns).
[[noreturn]] void run(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<Driver> driver,
                      std::function<void()> line_mode);

}  // namespace tui::full
