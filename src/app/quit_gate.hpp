#pragma once
// The two things every quit path of the desktop shares. StagedUpdate installs a staged update
// at most once: the install runs under one lock, so a second quit path that arrives during it
// waits and then finds it done. ExitGate is the one door out of the process for the quit paths:
// the first thread through waits for an install in progress, makes the stores' deferred writes
// and ends the process; any later one waits there until the process is gone. Any thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace app {

class StagedUpdate {
 public:
  // `apply` installs the staged update when there is one and returns its message.
  explicit StagedUpdate(std::function<std::string()> apply) : apply_(std::move(apply)) {}

  // Runs the install once for the life of the process; later calls wait for it and return.
  // True when this call ran it.
  bool apply_once();
  // Blocks until no install runs, and keeps any from starting afterwards.
  void close();
  bool done() const;

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::function<std::string()> apply_;
};

class ExitGate {
 public:
  // `flush` makes the deferred store writes; `end` ends the process with the code (never
  // returns in the program; tests give it a recorder).
  ExitGate(std::function<void()> flush, std::function<void(int)> end) : flush_(std::move(flush)), end_(std::move(end)) {}

  // Closes `update`, flushes and ends with `code`. Only the first caller gets past the lock.
  void exit(StagedUpdate& update, int code);
  // The shell's loop has ended: its exit handler is on its way to exit(). From here on a forced
  // exit leaves the way to it, so that the handler's steps are not cut off halfway.
  void loop_ended();
  // The quit thread's exit once its grace is over: as exit(), noted on standard error, unless
  // the loop has ended first (then it waits there until the process ends).
  void force_exit(StagedUpdate& update, int code);

 private:
  // Lets the first caller through; a later one, or a forced exit after the loop's end, waits
  // here until the process ends.
  void pass(bool forced);
  void go_out(StagedUpdate& update, int code);

  std::mutex mu_;
  bool passed_ = false;
  bool loop_ended_ = false;
  std::function<void()> flush_;
  std::function<void(int)> end_;
};

// The quit thread of the tray, the window's quit and the HTTP API's: installs the staged update
// (once for all quit paths), waits `grace` for the shell's own exit to end the process, then goes
// out through the gate with 0 unless the shell's loop ended meanwhile. Never returns in the
// program.
void quit_thread_body(StagedUpdate& update, ExitGate& gate, std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

}  // namespace app
