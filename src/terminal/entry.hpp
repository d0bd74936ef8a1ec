#pragma once
// The entry of the terminal interface. run_blocking picks the mode ("--plain" among the
// arguments, or standard output that is not a terminal: line mode; otherwise full screen) and
// runs it on the calling thread until the user leaves; then it asks the application to end the
// process with exit code 0 and never returns.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "terminal/out.hpp"
#include "terminal/turn.hpp"

namespace state {
class Ctx;
}

namespace tui {

// What the terminal needs of the application around it.
struct AppHandle {
  std::string version;
  std::vector<std::string> args;  // the process's arguments, the program path first
  std::shared_ptr<TurnDriver> driver;
  // Where turns started in the background show; the running mode attaches its output.
  std::shared_ptr<BackgroundOut> background;
  // Ends the process with this code; does not return.
  std::function<void(int)> exit;
  // Full-screen mode; none while it is not part of this build (line mode runs instead). It
  // returns only when it could not set up the terminal.
  std::function<void(const std::shared_ptr<state::Ctx>&, const AppHandle&)> full_screen;
  // Called once, on the terminal thread, once the prompt has waited a moment for input, or
  // before the first line that does more than quit: work that the user need not wait for
  // starts here. May be empty; the caller makes it idempotent.
  std::function<void()> ready;
};

// Whether `args` ask for line mode: some argument is exactly "--plain".
bool wants_plain(const std::vector<std::string>& args);

[[noreturn]] void run_blocking(std::shared_ptr<state::Ctx> ctx, const AppHandle& app);

namespace plain {

// Line mode: banner, prompt, one handled line at a time, farewell; records "app.quit" and ends
// the process with exit code 0.
[[noreturn]] void run(std::shared_ptr<state::Ctx> ctx, const AppHandle& app);

// The statistics line's body after a chat turn of `seconds`: the seconds, then the session's
// prompt tokens and cache-read share when it has any.
std::string stats_body(double seconds, uint64_t prompt_tokens, uint64_t cache_read);

}  // namespace plain

}  // namespace tui
