#include "app/desktop_seams.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "ai/records.hpp"
#include "app/desktop.hpp"
#include "autopilot/autopilot.hpp"
#include "commands/models.hpp"
#include "commands/updates.hpp"
#include "guardian/watch.hpp"
#include "http_api/server.hpp"
#include "state/ctx.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "plugins/scheduler.hpp"
#include "plugins/sync.hpp"
#include "update/update.hpp"
#include "util/task.hpp"
#include "worker/host.hpp"
#if QAV_HAS_WEBVIEW
#include "platform/desktop_module.hpp"
#endif

namespace app::seams {

void attach_ipc_bridge(Desktop& d, WebKitWebView* view) {
#if QAV_HAS_WEBVIEW
  auto module = platform::desktop_module();
  if (!module) {
    std::fprintf(stderr, "[QAV] %s\n", module.error().c_str());
    return;
  }
  auto ctx = d.ctx();
  auto app = (*module)->main_loop_app([&d](int code) {
    if (d.shell) d.shell->request_exit(code);
  });
  auto dispatcher = ipc::make_dispatcher(ctx, app);
  dispatcher->set_body("quit_app", [&d](ipc::Call&) { return ipc::answer(quit_app(d)); });
  dispatcher->set_body("update_apply", [&d](ipc::Call&) { return ipc::answer(update_apply(d)); });
  ipc::register_settings_bodies(*dispatcher, [&d] { return d.tray.register_hotkey(d); });
  ipc::register_remote_bodies(
      *dispatcher, [&d](const std::shared_ptr<state::Ctx>& c) { return http_api_restart(d, c); },
      [&d] { d.tray.refresh(d); });
  auto bridge = (*module)->attach_bridge(view, dispatcher, ctx);
  if (!bridge) {
    std::fprintf(stderr, "[QAV] the window's command bridge could not be attached\n");
    return;
  }
  // Both live as long as the process: the page may call until the very end.
  d.ipc_dispatcher = std::move(dispatcher);
  d.ipc_bridge = std::move(bridge);
#else
  (void)d;
  (void)view;
#endif
}
namespace {
std::mutex g_hold_mu;
std::function<void(std::stop_token)> g_hold;
}  // namespace

void hold_worker_starts(std::function<void(std::stop_token)> hold) {
  std::lock_guard g(g_hold_mu);
  g_hold = std::move(hold);
}

void boot_worker_host(Desktop& d, const std::shared_ptr<state::Ctx>& ctx) {
  worker::HostOptions options;
  {
    std::lock_guard g(g_hold_mu);
    options.before_start = g_hold;
  }
  // Decided under the lock: a quit that ends supervision meanwhile finds this task and ends it.
  auto s = d.worker_supervision.lock();
  if (s->ended) return;
  s->task = worker::start_supervision(ctx, std::move(options));
}
void end_worker_host(Desktop& d, state::Ctx& ctx, bool for_good) {
  util::Task task;
  {
    auto s = d.worker_supervision.lock();
    if (for_good) s->ended = true;
    task = s->task;
  }
  // Every caller waits for the task itself: none goes on while a start may still be made.
  worker::end_supervision(ctx, task, !for_good);
}
bool worker_reports_busy(state::Ctx& ctx) { return worker::busy(ctx); }
bool autopilot_running(state::Ctx& ctx) { return ctx.autopilot_on.load(); }
void guardian_drain_log(const std::shared_ptr<state::Ctx>& ctx) { guardian::drain_log(*ctx); }
void guardian_arm(const std::shared_ptr<state::Ctx>& ctx) { guardian::arm(*ctx); }
void start_guardian_watchdog(const std::shared_ptr<state::Ctx>& ctx) {
  // Runs until the process's orderly shutdown.
  try {
    (void)guardian::start_watchdog(ctx);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "[QAV] the guardian's watchdog could not be started\n");
  }
}
void guardian_expect_exit(state::Ctx& ctx) { guardian::expect_exit(ctx); }
std::string apply_staged_update(state::Ctx& ctx) {
  auto done = update::apply_update(ctx, false);
  return done ? *done : done.error();
}
void start_update_task(Desktop&, const std::shared_ptr<state::Ctx>& ctx) {
  // One pass; the process's orderly end stops its wait and its download.
  try {
    (void)util::spawn("update-task",
                      [ctx] { update::auto_update_task(*ctx, update::Settings::from_build(), ctx->stopping()); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "[QAV] the update task could not be started\n");
  }
}
void plugins_sync(const std::shared_ptr<state::Ctx>& ctx) { plugins::sync(*ctx); }
void start_plugin_scheduler(const std::shared_ptr<state::Ctx>& ctx) {
  // Ends with the process's orderly shutdown.
  try {
    (void)util::spawn("plugin-scheduler", [ctx] { plugins::scheduler(ctx, ctx->stopping()); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "[QAV] the plug-in scheduler could not be started\n");
  }
}
Result<std::string> http_api_restart(Desktop& d, const std::shared_ptr<state::Ctx>& ctx) {
  http_api::RestartOptions options;
  options.port_switched = [&d] { d.tray.refresh(d); };
  options.routes.quit = [&d] { api_quit(d); };
  return http_api::restart_server(ctx, options);
}
void refresh_model_context(const std::shared_ptr<state::Ctx>& ctx, const ai::Provider& provider) {
  commands::refresh_model_context(*ctx, provider.protocol, provider.base_url, provider.api_key, ctx->stopping());
}
void start_autopilot(const std::shared_ptr<state::Ctx>& ctx) {
  // Lives until the process's orderly end stops it.
  util::spawn("autopilot", [ctx] { autopilot::run(ctx, ctx->stopping()); });
}

}  // namespace app::seams
