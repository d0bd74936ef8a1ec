#pragma once
// Watching a started child to its end: feeding its standard input, reading its output with a
// bound on what is kept, a deadline, a cancel, and a bounded drain after the child has exited.
//
// The drain bound is why a command like `server &` never hangs its caller: the server keeps the
// output pipes open after the shell has exited, so the pipes are read for at most `drain_grace`
// after the exit and what was read is returned. At the deadline, at a cancel, or when an output
// stream passes its cap with `abort_over_cap`, the child's whole group gets TERM, then KILL after
// `kill_grace`.
//
// One call runs on the calling thread (one poll loop for all pipes; no helper threads).
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>

#include "proc/process.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace proc {

struct Supervision {
  std::optional<std::string> input;  // written to a piped standard input, which is then closed
  size_t keep_bytes = std::numeric_limits<size_t>::max();  // kept per stream; more is read and dropped
  bool abort_over_cap = false;  // a stream writing more than keep_bytes ends the run
  util::Deadline deadline = util::Deadline::never();
  std::chrono::milliseconds drain_grace{2000};
  std::chrono::milliseconds kill_grace{1000};
  std::chrono::milliseconds reap_wait{5000};
  std::stop_token stop{};
  // At the deadline, leave the child running and give its unread pipes back to it (End::Running)
  // instead of ending its group: a caller that hands a long command on keeps what was read.
  bool keep_running_at_deadline = false;
};

enum class End {
  Exited,    // the child exited by itself (or was ended by a signal from elsewhere)
  TimedOut,  // the deadline came first; the group was ended
  OverCap,   // a stream passed its cap with abort_over_cap; the group was ended
  Stopped,   // the stop token was triggered; the group was ended
  Running,   // the deadline came with keep_running_at_deadline; the child runs on
};

struct Stream {
  std::string bytes;                 // at most keep_bytes
  size_t total = 0;                  // everything read
  std::optional<std::string> error;  // a read error, which ended the reading
  bool cut() const { return total > bytes.size(); }
};

struct Outcome {
  End end = End::Exited;
  std::optional<ExitStatus> status;        // none when it could not be had
  std::optional<std::string> wait_error;   // why it could not be had, when waiting failed
  Stream out, err;
  bool over_cap = false;  // with abort_over_cap: a stream passed its cap, even after the exit
};

// Watches `child` until it has ended and its output is read (within the bounds above). The
// child's piped streams are consumed (closed on return), except with End::Running, where the
// output pipes still open are back in child.out() and child.err() (in blocking mode).
Outcome supervise(Child& child, const Supervision& s);

// Starts `cmd` and supervises it; the error is the start failure's text.
Result<Outcome> run(const Command& cmd, const Supervision& s);

}  // namespace proc
