#include "app/desktop_seams.hpp"

namespace app::seams {

void attach_ipc_bridge(Desktop&, WebKitWebView*) {}
void boot_worker_host(const std::shared_ptr<state::Ctx>&) {}
bool worker_reports_busy(state::Ctx&) { return false; }
bool autopilot_running(state::Ctx&) { return false; }
void guardian_drain_log(const std::shared_ptr<state::Ctx>&) {}
void guardian_arm(const std::shared_ptr<state::Ctx>&) {}
void start_guardian_watchdog(const std::shared_ptr<state::Ctx>&) {}
void guardian_expect_exit(state::Ctx&) {}
std::string apply_staged_update(state::Ctx&) { return {}; }
void start_update_task(Desktop&, const std::shared_ptr<state::Ctx>&) {}
void plugins_sync(const std::shared_ptr<state::Ctx>&) {}
void start_plugin_scheduler(const std::shared_ptr<state::Ctx>&) {}
Result<void> http_api_restart(const std::shared_ptr<state::Ctx>&) { return {}; }
void refresh_model_context(const std::shared_ptr<state::Ctx>&, const ai::Provider&) {}
void start_autopilot(const std::shared_ptr<state::Ctx>&) {}

}  // namespace app::seams
