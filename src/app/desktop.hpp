#pragma once
// The desktop application: its start-up branch, the window and its close request, the quit
// paths (tray, the front end's quit_app, the quit signals, the shell's exit request) and the
// plug-ins of desktop mode (notifications, start at login, single instance, global shortcut).
//
// One Desktop lives for the whole process. Its start-up runs on the main thread, where the
// window and tray work stays; the quit paths may start on any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/quit_gate.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "app/shell_context.hpp"
#include "events/bus.hpp"
#include "platform/shell.hpp"
#include "util/guarded.hpp"
#include "util/task.hpp"

namespace ipc {
class Dispatcher;
}

namespace app {

inline constexpr const char* kMainWindow = "main";

class Desktop;

// The tray indicator and the global hotkey (tray::parts), which the entry point hands to
// install_desktop; each part does nothing until then.
struct TrayParts {
  std::function<Result<void>(Desktop&, const std::shared_ptr<state::Ctx>&)> create =
      [](Desktop&, const std::shared_ptr<state::Ctx>&) -> Result<void> { return {}; };
  std::function<Result<void>(Desktop&)> register_hotkey = [](Desktop&) -> Result<void> { return {}; };
  std::function<void(Desktop&)> refresh = [](Desktop&) {};
  std::function<void(Desktop&)> show_main_window = [](Desktop&) {};
};

class Desktop {
 public:
  Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Shell* shell = nullptr;                              // set when the shell is built
  std::shared_ptr<const ShellContext> shell_context;  // built before the shell
  // shellbg's notifier of the process (the entry point's).
  std::function<void(const std::shared_ptr<state::Ctx>&)> job_notifier;
  TrayParts tray;

  // The context, once the start-up has registered it with the shell; null before.
  std::shared_ptr<state::Ctx> ctx() const;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Main thread only.
  std::unique_ptr<platform::TrayIcon> tray_icon;
  // The status signature of the last menu rebuild; empty at start.
  util::Guarded<std::string> last_sig;

  StagedUpdate update;
  ExitGate gate;
  // The program the exit starts in this process's place (a restart); empty: none.
  util::Guarded<std::filesystem::path> successor;

  // The window's command dispatcher and its bridge to the page (set when the view is made).
  std::shared_ptr<ipc::Dispatcher> ipc_dispatcher;
  std::shared_ptr<void> ipc_bridge;
  // Files the chat announces become loadable in the window (the asset scheme).
  std::vector<events::Subscription> asset_events;
  // The worker's supervisor task (seams::boot_worker_host), and whether a quit has ended it for
  // good: no worker process starts after that, and no supervision.
  struct WorkerSupervision {
    util::Task task;
    bool ended = false;
  };
  util::Guarded<WorkerSupervision> worker_supervision;
  // The start-up's plug-in and tool environment set-up, which the exit waits for briefly.
  util::Guarded<util::Task> setup_task;

 private:
  std::thread::id main_thread_;
};

// Fills the desktop parts of `branches`: the preparation before the shell (quit signals held
// for the signal thread, the shell context on its large-stack thread), the plug-ins' set-up and
// the setup hook. `tray` is the tray's part of the desktop.
void install_desktop(Branches& branches, TrayParts tray);

// The desktop branch of the setup hook (main thread).
Result<void> setup_desktop(Desktop& d);

// Quit paths. The record "app.quit" with its via comes first, the guardian's expect-exit mark
// second, then the update step and the request to exit. The update step ends the worker's
// supervision and the worker before it installs anything: the install puts another release at
// this program's path, and nothing of it may start as this process's worker.
// The signal thread's: the staged update on the calling thread, then the exit request.
// `signal_name` is named in the record for quit signals other than SIGINT.
void graceful_quit(Desktop& d, std::string_view via, std::string_view signal_name = {});
// The tray's "quit" item (main thread): the quit thread installs the update and ends the
// process 1.5 s later unless the event loop's exit got there first.
void tray_quit(Desktop& d);
// The body of the front end's quit_app command (any thread): as the tray's with "ui"; answers
// {"quit": true}.
nlohmann::json quit_app(Desktop& d);
// The HTTP API's quit (any thread), once its route has recorded "app.quit" and marked the exit
// as expected: the quit thread as the tray's, then the exit request. Should the thread not
// start, the exit request alone still installs the update and ends the process.
void api_quit(Desktop& d);
// The body of the front end's update_apply (any thread): installs the staged update, with the
// worker's supervision held meanwhile (no worker process starts; the one that runs stays); on
// success emits "update-applied", marks the exit as expected, and 500 ms later restarts into the
// installed program (the answer never comes). On failure supervision resumes and the answer is
// the install's error text.
Result<nlohmann::json> update_apply(Desktop& d);
// Ends the application and starts `program` in its place once the exit has run.
void restart(Desktop& d, const std::filesystem::path& program);
// The shell's exit request (main thread, the loop has ended): "exit_requested", the guardian
// mark, the update step; then the process ends through the exit gate.
void on_exit_requested(Desktop& d, int code);

}  // namespace app
