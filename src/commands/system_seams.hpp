#pragma once
// Where the system commands meet other subsystems: the guardian (arming, the exit mark and its
// diagnostics value) and the autopilot's switch. Any thread.
#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace state {
class Ctx;
}

namespace commands::seams {

// guardian::diagnose: the verified guardian state of `data_dir` with "armed", or {"error":
// "Missing" | "Unreadable" | "Tampered"}.
util::json::Json guardian_diagnose(const std::filesystem::path& data_dir, const std::string& client_key);
// guardian::arm and guardian::expect_exit.
void guardian_arm(state::Ctx& ctx);
void guardian_expect_exit(state::Ctx& ctx);
// The autopilot's run switch.
bool autopilot_running(state::Ctx& ctx);

}  // namespace commands::seams
