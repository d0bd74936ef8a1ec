#include "commands/system_seams.hpp"

#include "guardian/watch.hpp"
#include "state/ctx.hpp"

namespace commands::seams {

util::json::Json guardian_diagnose(const std::filesystem::path& data_dir, const std::string& client_key) {
  return guardian::diagnose(data_dir, client_key);
}

void guardian_arm(state::Ctx& ctx) { guardian::arm(ctx); }
void guardian_expect_exit(state::Ctx& ctx) { guardian::expect_exit(ctx); }
bool autopilot_running(state::Ctx& ctx) { return ctx.autopilot_on.load(); }

}  // namespace commands::seams
