#pragma once
// The application shell: the process's event loop on the main thread (GLib's main loop, which
// the desktop window's toolkit shares, or in the windowless modes a plain queue of functions
// that keeps GLib unloaded), the managed state (the context of the process, once the setup hook
// has registered it) and the plug-ins that the run mode builds it with.
//
// run() is called once, on the main thread: it sets up the plug-ins in order, runs the setup
// hook and then the loop until request_exit. invoke() and request_exit() may be called from any
// thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace app {

class Shell;

// One plug-in: its name and what it sets up before the setup hook runs.
struct Plugin {
  std::string name;
  std::function<Result<void>(Shell&)> setup;
};

// Which loop a shell runs: GLib's (the window's toolkit needs it) or the plain one.
enum class LoopKind { Toolkit, Plain };

class Shell {
 public:
  explicit Shell(LoopKind kind = LoopKind::Toolkit);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void add_plugin(Plugin p);
  std::vector<std::string> plugin_names() const;

  // The managed state: set once by the setup hook; null before.
  void manage(std::shared_ptr<state::Ctx> ctx);
  std::shared_ptr<state::Ctx> managed() const;

  // Runs `fn` on the loop's thread, soon.
  void invoke(std::function<void()> fn);

  // Sets up the plug-ins, then runs `setup`; a failure of either is returned at once. Then runs
  // the loop until request_exit and returns its code.
  Result<int> run(const std::function<Result<void>(Shell&)>& setup);

  // Ends the loop with `code`. The first request wins.
  void request_exit(int code);

  // What runs on the loop's thread once the loop has ended on an exit request, before run()
  // returns (the desktop's quit record and staged update). Set before run().
  void set_exit_handler(std::function<void(int code)> fn) { exit_handler_ = std::move(fn); }

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::vector<Plugin> plugins_;
  std::function<void(int)> exit_handler_;
  mutable std::mutex mu_;
  std::shared_ptr<state::Ctx> ctx_;
  std::atomic<bool> exiting_{false};
  std::atomic<int> code_{0};
};

}  // namespace app
