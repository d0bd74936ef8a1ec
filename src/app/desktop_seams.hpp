#pragma once
// Where the desktop start-up and the quit paths meet subsystems that join later: the worker
// supervisor, the guardian, the self-update, the plug-ins, the local HTTP API, the model
// context sizes, the autopilot and the IPC bridge of the window. Each is a small function that
// does nothing (or answers "nothing to report") until its subsystem fills it in here.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace state {
class Ctx;
}
namespace ai {
struct Provider;
}

namespace app {

class Desktop;

namespace seams {

// The window's web view exists and has not loaded its page yet: the IPC bridge attaches here.
void attach_ipc_bridge(Desktop& desktop, WebKitWebView* view);

// worker::boot_host: starts the worker supervisor task, unless a quit has ended supervision.
void boot_worker_host(Desktop& desktop, const std::shared_ptr<state::Ctx>& ctx);
// worker::end_supervision: no worker process starts once this returns. `for_good` (a quit): the
// worker is stopped too, and supervision never starts again; otherwise the worker keeps running
// and boot_worker_host takes supervision up again.
void end_worker_host(Desktop& desktop, state::Ctx& ctx, bool for_good);
// Every worker start of the process waits in `hold` before its process is started (the UI test
// mode's suites put an install there); `hold` returns early once its stop is requested.
void hold_worker_starts(std::function<void(std::stop_token)> hold);
// The worker's part of worker::busy: a chat turn runs in the worker as it last reported.
bool worker_reports_busy(state::Ctx& ctx);
// The autopilot's run flag.
bool autopilot_running(state::Ctx& ctx);

// guardian::drain_log, guardian::arm, guardian::watchdog_task (started), guardian::expect_exit.
void guardian_drain_log(const std::shared_ptr<state::Ctx>& ctx);
void guardian_arm(const std::shared_ptr<state::Ctx>& ctx);
void start_guardian_watchdog(const std::shared_ptr<state::Ctx>& ctx);
void guardian_expect_exit(state::Ctx& ctx);

// update::apply_update with relaunch off: installs a staged update when one waits; its message.
std::string apply_staged_update(state::Ctx& ctx);
// The update task: waits 6 s, then looks for a newer release.
void start_update_task(Desktop& desktop, const std::shared_ptr<state::Ctx>& ctx);

// plugins::sync (on a blocking job, before toolenv::ensure_init) and the plug-in scheduler task.
void plugins_sync(const std::shared_ptr<state::Ctx>& ctx);
void start_plugin_scheduler(const std::shared_ptr<state::Ctx>& ctx);

// http_api::restart_server (a port switch refreshes the tray): the listening address
// ("disabled" when remote access is off), or its error text.
Result<std::string> http_api_restart(Desktop& desktop, const std::shared_ptr<state::Ctx>& ctx);

// commands::refresh_model_context for the provider in use.
void refresh_model_context(const std::shared_ptr<state::Ctx>& ctx, const ai::Provider& provider);

// autopilot::run.
void start_autopilot(const std::shared_ptr<state::Ctx>& ctx);

}  // namespace seams
}  // namespace app
