#pragma once
// A real X server for the desktop suites: Xvfb on a display number it picks itself
// (-displayfd), ended by its process id when the object goes; and XRecorder, a tiny Xlib client
// whose full-screen window holds the input focus and records the key and button events it gets.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Xvfb {
 public:
  // Whether an Xvfb program is on PATH.
  static bool installed();
  // Starts Xvfb with one screen of width × height at 24 bits; see ok() and error().
  Xvfb(int width, int height);
  // Ends the server (TERM, then KILL after a few seconds) by its pid.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }
  int pid() const { return pid_; }
  // Kills the server now (SIGKILL) and reaps it; its display number stays taken until the
  // object goes.
  void kill_now();

 private:
  int pid_ = -1;
  std::string held_lock_;
  std::string display_;
  std::string error_;
};

struct RecordedEvent {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp } kind;
  unsigned detail = 0;       // button number, or key code
  std::string key;           // key symbol name ("Return", "a", "Control_L", "U4E2D")
  std::string text;          // the character the key types, UTF-8; empty for keys without one
  unsigned state = 0;        // modifier mask at the time
  int x = 0, y = 0;          // root coordinates of the pointer
};

class XRecorder {
 public:
  // Opens `display`, maps a full-screen window and gives it the input focus.
  explicit XRecorder(const std::string& display);
  ~XRecorder();
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  bool ok() const { return ok_; }
  std::vector<RecordedEvent> events();
  // Waits (up to `limit`) until `done` holds for the events recorded so far.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The texts of the key presses, in order.
  std::string typed();
  // Whether the server counts any key as held down.
  bool any_key_down();

 private:
  void run();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
  std::thread thread_;
};

}  // namespace testsupport
