#include "app/setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shutdown.hpp"
#include "app/turn_driver.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "crash/crash.hpp"
#include "events/bus.hpp"
#include "runtime/store.hpp"
#include "sandbox/sandbox.hpp"
#include "script_runtime/script_runtime.hpp"
#include "state/ctx.hpp"
#include "tools/builtins.hpp"
#include "util/task.hpp"

namespace app {

namespace setup_parts {

[[noreturn]] void fatal(std::string_view msg) {
  crash::record_fatal(msg);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::_Exit(101);
}

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) fatal(fmt::format("failed to set {}", name));
}

Result<void> missing(std::string_view mode) {
  return fail("{} mode is not available in this build; run `qav tui` for the terminal interface", mode);
}

}  // namespace setup_parts

std::vector<std::string> plugins_for(const Decision& d) {
  std::vector<std::string> names{"notification", "autostart"};
  if (!d.windowless) {
    names.push_back("single-instance");
    names.push_back("global-shortcut");
  }
  return names;
}

void refresh_runtimes_in_background(const std::shared_ptr<state::Ctx>& ctx) {
  try {
    std::thread([ctx] {
      crash::prepare_thread();
      runtime::refresh_at_start(ctx->runtimes, ctx->events, ctx->stopping(), runtime::kStartDelay);
    }).detach();
  } catch (const std::system_error&) {
    setup_parts::fatal("failed to spawn thread");
  }
}

Result<void> setup_terminal(Shell& shell, const std::vector<std::string>& args, const Branches& branches) {
  using namespace setup_parts;
  auto loaded = state::Ctx::load();
  if (!loaded) return fail(loaded.error());
  std::shared_ptr<state::Ctx> ctx = *loaded;
  crash::install(ctx->data_dir);
  // The in-process mark that tool calls of this process are approved without asking.
  ctx->role = state::Role::Terminal;
  audit::record(*ctx, "local-cli", "app.start", "tui", nlohmann::json::object(), true);
  shell.manage(ctx);
  script_runtime::install_interpreter_runner(*ctx);
  tools::install_builtin_handlers(*ctx);
  auto background = std::make_shared<tui::BackgroundOut>();
  install_turn_seams(*ctx, background);
  ctx->auto_approve_all = true;  // the terminal runs tool calls without asking
  set_env("QAV_TUI", "1");
  if (!sandbox::effective_root(*ctx)) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) ctx->workspace_override.set(cwd);
  }

  tui::AppHandle handle;
  handle.version = std::string(kVersion);
  handle.args = args;
  handle.driver = branches.turn_driver ? branches.turn_driver : engine_driver();
  handle.full_screen = branches.full_screen;
  handle.background = background;
  // Started once the first prompt shows: the threads below would otherwise compete with the
  // start for the loader's lock (every new thread takes it) and for the address space.
  auto started = std::make_shared<std::once_flag>();
  auto job_notifier = branches.job_notifier;
  handle.ready = [started, job_notifier, weak = std::weak_ptr<state::Ctx>(ctx)] {
    std::call_once(*started, [&] {
      auto ctx = weak.lock();
      if (!ctx) return;
      if (job_notifier) job_notifier(ctx);
      refresh_runtimes_in_background(ctx);
      // The HTTP client's libraries load with the first request that needs them: loaded here,
      // they would cost every start their memory and hold up a quick exit on the loader's lock.
    });
  };
  // The terminal runs on this thread, the main one, until the user leaves: nothing else uses the
  // shell's loop in this mode, and a thread of its own would cost every start its making. Its
  // exit thus ends the process here, as start() and the entry point do once the loop has ended:
  // jobs ended and pending writes made, the output flushed, no destructors run under threads
  // that may still be at work.
  handle.exit = [ctx](int code) {
    shutdown_process(ctx);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  tui::run_blocking(ctx, handle);
}

int start(const std::vector<std::string>& args, const Branches& branches) {
  using namespace setup_parts;
  const Decision d = decide(args, process_env(), ::isatty(STDIN_FILENO) == 1);
  if (d.mode == Mode::Guardian) {
    if (branches.guardian) return branches.guardian(d.guardian_state, d.guardian_log);
    std::fprintf(stderr, "[QAV] %s\n", missing("guardian").error().c_str());
    return 2;
  }
  // Answered before anything is built: no window, server or data folder for these.
  switch (const ArgCheck asked = check_args(args); asked.asked) {
    case Asked::Help: std::fputs(usage_text().c_str(), stdout); return 0;
    case Asked::Version: std::fputs(fmt::format("{} {}\n", kName, kVersion).c_str(), stdout); return 0;
    case Asked::Unknown:
      std::fprintf(stderr, "unknown argument: %s\n%s", asked.arg.c_str(), usage_text().c_str());
      return 2;
    case Asked::Start: break;
  }
  if (d.data_dir) set_env("QAV_DATA_DIR", *d.data_dir);
  if (!d.windowless) {
    const char* cur = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", webview_args(cur ? std::optional<std::string>(cur) : std::nullopt));
  }
  std::function<Result<void>(Shell&)> hook;
  switch (d.mode) {
    case Mode::Worker: hook = branches.worker; break;
    case Mode::Terminal: hook = [&](Shell& s) { return setup_terminal(s, args, branches); }; break;
    default: hook = branches.desktop; break;
  }
  if (!hook) {
    std::fprintf(stderr, "[QAV] %s\n", missing(d.mode == Mode::Worker ? "worker" : "desktop").error().c_str());
    return 2;
  }
  const bool desktop = d.mode == Mode::Desktop;
  if (desktop && branches.desktop_prepare) branches.desktop_prepare();
  Shell shell(desktop ? LoopKind::Toolkit : LoopKind::Plain);
  for (auto& name : plugins_for(d))
    shell.add_plugin({name, desktop && branches.desktop_plugin ? branches.desktop_plugin(name) : nullptr});
  auto code = shell.run(hook);
  // The mode has left: end its jobs and write what is pending before the entry point exits.
  shutdown_process(shell.managed());
  if (!code) {
    const std::string msg = "error while building QAV: " + code.error();
    crash::record_fatal(msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 101;
  }
  return *code;
}

}  // namespace app
