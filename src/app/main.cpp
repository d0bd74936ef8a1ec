// The entry point: decides the run mode and hands the main thread to the application shell.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop.hpp"
#include "app/full_screen.hpp"
#include "app/restart.hpp"
#include "app/setup.hpp"
#if QAV_UI_TEST_BRIDGE
#include "app/ui_test_mode.hpp"
#endif
#include "app/worker_mode.hpp"
#include "guardian/guardian.hpp"
#include "script/script.hpp"
#include "shellbg/report.hpp"
#include "tray/tray.hpp"

int main(int argc, char** argv) {
  // One script run for a parent process of ours: nothing else of the program starts.
  if (argc >= 2 && std::string_view(argv[1]) == script::kChildArg) return script::child_main();
  // A restart's successor starts once the process it replaces has gone (and its lock with it).
  app::wait_for_predecessor();
  std::vector<std::string> args(argv, argv + argc);
#if QAV_UI_TEST_BRIDGE
  if (argc >= 2 && std::string_view(argv[1]) == app::ui_test::kFlag) app::ui_test::install();
#endif
  app::Branches branches;
  branches.job_notifier = [](const std::shared_ptr<state::Ctx>& ctx) {
    static shellbg::Notifier notifier;  // lives as long as the process
    notifier = shellbg::start_notifier(ctx);
  };
  branches.full_screen = app::run_full_screen;
  branches.guardian = [](const std::string& state_file, const std::string& log_file) {
    guardian::run_guardian(state_file, log_file);
    return 0;
  };
  app::install_desktop(branches, tray::parts());
  branches.worker = [&branches](app::Shell& shell) { return app::setup_worker(shell, branches); };
  int code = app::start(args, branches);
  // start() has ended the process's jobs and written what was pending (or given up after a
  // bounded wait). Threads of the run mode may still be running (one may wait for a line of
  // standard input); flush the output streams only and end without tearing down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
