#pragma once
// The guardian process: a second copy of the executable that watches the application named in
// the signed state file and starts it again after an exit that was not announced. It runs alone
// in its process (guardian mode of the entry point), single-threaded, and talks to the
// application only through the state file and its event log.
#include <chrono>
#include <filesystem>

namespace guardian {

struct LoopOptions {
  std::chrono::milliseconds period{2000};  // sleep at the start of every pass
  int restart_limit = 10;                  // relaunches without recovery before giving up
  // A relaunched application alive this long counts as recovered: the relaunch count starts
  // again. (Counting only deaths in a row would loop for ever on a crash a few seconds in.)
  std::chrono::milliseconds recovered_after{60000};
};

// Runs the guardian until it ends: no key or no valid state at start ("tamper"), the restart
// limit ("giveup"), a failed relaunch ("spawn_err"), or silently on an expected exit, another
// guardian taking the watch, or an executable that changed since it started.
void run_guardian(const std::filesystem::path& state_file, const std::filesystem::path& log_file,
                  const LoopOptions& options = {});

}  // namespace guardian
