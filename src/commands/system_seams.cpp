#include "commands/system_seams.hpp"

#include <system_error>

#include "state/ctx.hpp"

namespace commands::seams {

util::json::Json guardian_diagnose(const std::filesystem::path& data_dir, const std::string&) {
  // Until the guardian reads its own file, a file that exists cannot be verified here.
  std::error_code ec;
  const bool present = std::filesystem::exists(data_dir / "guardian.json", ec);
  return util::json::Json{{"error", present ? "Unreadable" : "Missing"}};
}

void guardian_arm(state::Ctx&) {}
void guardian_expect_exit(state::Ctx&) {}
bool autopilot_running(state::Ctx& ctx) { return ctx.autopilot_on.load(); }

}  // namespace commands::seams
