#include "app/desktop_seams.hpp"

#include <cstdio>

#include "ai/records.hpp"
#include "app/desktop.hpp"
#include "commands/models.hpp"
#include "http_api/server.hpp"
#include "state/ctx.hpp"
#include "tray/tray.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "tray/tray.hpp"
#include "util/task.hpp"
#include "worker/host.hpp"
#if QAV_HAS_WEBVIEW
#include "platform/gtk/bridge.hpp"
#endif

namespace app::seams {

void attach_ipc_bridge(Desktop& d, WebKitWebView* view) {
#if QAV_HAS_WEBVIEW
  auto ctx = d.ctx();
  auto app = platform::gtk::main_loop_app([&d](int code) {
    if (d.shell) d.shell->request_exit(code);
  });
  auto dispatcher = ipc::make_dispatcher(ctx, app);
  dispatcher->set_body("quit_app", [&d](ipc::Call&) { return ipc::answer(quit_app(d)); });
  ipc::register_settings_bodies(*dispatcher, [&d] { return tray::register_hotkey(d); });
  auto bridge = platform::gtk::attach_bridge(view, dispatcher, ctx);
  if (!bridge) {
    std::fprintf(stderr, "[QAV] the window's command bridge could not be attached\n");
    return;
  }
  // Both live as long as the process: the page may call until the very end.
  d.ipc_dispatcher = std::move(dispatcher);
  d.ipc_bridge = std::shared_ptr<void>(bridge.release(), [](void* b) { delete static_cast<platform::gtk::Bridge*>(b); });
#else
  (void)d;
  (void)view;
#endif
}
void boot_worker_host(Desktop& d, const std::shared_ptr<state::Ctx>& ctx) {
  // The supervisor runs until the process ends.
  d.worker_supervision = std::make_shared<util::Task>(worker::start_supervision(ctx));
}
bool worker_reports_busy(state::Ctx& ctx) { return worker::busy(ctx); }
bool autopilot_running(state::Ctx&) { return false; }
void guardian_drain_log(const std::shared_ptr<state::Ctx>&) {}
void guardian_arm(const std::shared_ptr<state::Ctx>&) {}
void start_guardian_watchdog(const std::shared_ptr<state::Ctx>&) {}
void guardian_expect_exit(state::Ctx&) {}
std::string apply_staged_update(state::Ctx&) { return {}; }
void start_update_task(Desktop&, const std::shared_ptr<state::Ctx>&) {}
void plugins_sync(const std::shared_ptr<state::Ctx>&) {}
void start_plugin_scheduler(const std::shared_ptr<state::Ctx>&) {}
Result<void> http_api_restart(Desktop& d, const std::shared_ptr<state::Ctx>& ctx) {
  http_api::RestartOptions options;
  options.port_switched = [&d] { tray::refresh(d); };
  auto r = http_api::restart_server(ctx, options);
  if (!r) return std::unexpected(r.error());
  return {};
}
void refresh_model_context(const std::shared_ptr<state::Ctx>& ctx, const ai::Provider& provider) {
  commands::refresh_model_context(*ctx, provider.protocol, provider.base_url, provider.api_key, ctx->stopping());
}
void start_autopilot(const std::shared_ptr<state::Ctx>&) {}

}  // namespace app::seams
