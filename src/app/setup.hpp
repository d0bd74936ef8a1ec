#pragma once
// The start of a process once its mode is known: building the shell with the plug-ins of the
// mode and the setup hook that brings the mode to life. Terminal mode is complete here; the
// worker and desktop branches are seams that their own modules fill (until then the process
// says that the mode is missing and ends with exit code 2).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/modes.hpp"
#include "app/shell.hpp"
#include "terminal/entry.hpp"

namespace app {

// What the modes that live elsewhere plug in. Each returns an error to end the start.
struct Branches {
  std::function<Result<void>(Shell&)> worker;
  std::function<Result<void>(Shell&)> desktop;
  std::function<int(const std::string& state_file, const std::string& log_file)> guardian;
  // Starts the background-job notifier of a process (terminal and worker modes).
  std::function<void(const std::shared_ptr<state::Ctx>&)> job_notifier;
  // The full-screen terminal interface, when built.
  std::function<void(const std::shared_ptr<state::Ctx>&, const tui::AppHandle&)> full_screen;
  // The chat turn of the terminal; none: tui::single_round_driver().
  std::shared_ptr<tui::TurnDriver> turn_driver;
  // Desktop mode only: what runs once the environment is set and before the shell is built,
  // and the set-up of each plug-in by its name (none: the plug-in needs no set-up).
  std::function<void()> desktop_prepare;
  std::function<std::function<Result<void>(Shell&)>(const std::string& plugin)> desktop_plugin;
};

// The plug-ins of a mode, in build order: notifications and start at login always, single
// instance and the global shortcut on the desktop only.
std::vector<std::string> plugins_for(const Decision& d);

// The runtime re-detection of a start on a thread of its own, so that the start does not wait
// for the probes: the result is merged into the context's list and "runtimes-updated" is
// announced when it changed. The thread keeps the context alive until it is done.
void refresh_runtimes_in_background(const std::shared_ptr<state::Ctx>& ctx);

// The terminal branch of the setup hook: context, crash log, "app.start", managed state,
// QAV_TUI, the workspace root from the current folder when none is in force, then the terminal
// interface on the calling (main) thread, which ends the process when the user leaves: the hook
// returns only with an error. Once the first prompt has waited a moment, the job notifier and
// the runtime refresh start in the background.
Result<void> setup_terminal(Shell& shell, const std::vector<std::string>& args, const Branches& branches);

// The whole start after the entry point's arguments and environment: decides the mode, applies
// the environment it asks for, builds the shell and runs it. Returns the process's exit code.
int start(const std::vector<std::string>& args, const Branches& branches);

}  // namespace app
