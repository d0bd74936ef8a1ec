#include "commands/system_seams.hpp"

#include "config/config.hpp"
#include "guardian/state.hpp"
#include "state/ctx.hpp"

namespace commands::seams {

util::json::Json guardian_diagnose(const std::filesystem::path& data_dir, const std::string& client_key) {
  auto s = guardian::load_state_verified(data_dir / guardian::kStateFile, client_key);
  if (!s) return util::json::Json{{"error", guardian::to_text(s.error())}};
  return util::json::Json{{"expect_exit", s->expect_exit}, {"guardian_pid", s->guardian_pid}, {"pid", s->pid}};
}

void guardian_arm(state::Ctx&) {}
void guardian_expect_exit(state::Ctx& ctx) {
  const std::string key = ctx.config.lock()->client_key;
  guardian::expect_exit(ctx.data_dir, key);
}
bool autopilot_running(state::Ctx& ctx) { return ctx.autopilot_on.load(); }

}  // namespace commands::seams
