#pragma once
// The application's side of the guardian: arming it at desktop start, announcing an expected
// exit, the watchdog that arms again when the guardian is gone, turning its event log into
// audit records, and its part of the diagnostics. None of these fails towards its caller.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/task.hpp"

namespace state {
class Ctx;
}

namespace guardian {

// Whether QAV_GUARDIAN asks for a guardian: any value that is valid UTF-8, the empty one too.
bool enabled();

// Starts a guardian for this process, or hands the watch to the live guardian of the same
// executable; without QAV_GUARDIAN it marks the exit as expected instead. A client key that
// differs in "config.json" is saved from memory first ("guardian.key_drift"), so the guardian
// verifies what this process signs. `program` is the executable started as the guardian
// (the running one by default). Once this process has announced its exit it arms no more.
void arm(state::Ctx& ctx);
void arm(state::Ctx& ctx, const std::filesystem::path& program);

// guardian::expect_exit under the configuration's client key, and the end of arming for this
// process (Ctx::exit_announced): neither the watchdog nor arm() starts a guardian after it.
void expect_exit(state::Ctx& ctx);

// One check of the watchdog: arms when the state file does not verify, names no guardian, or
// names one that is gone, unless the exit has been announced. After a guardian that ended on a
// "tamper" event it arms at most once a minute.
struct Watchdog {
  std::chrono::steady_clock::time_point last_arm = std::chrono::steady_clock::now();
};
void watchdog_check(state::Ctx& ctx, Watchdog& w, const std::filesystem::path& program);

// The watchdog task: a check every 5 s while QAV_GUARDIAN is set, until the process stops.
util::Task start_watchdog(const std::shared_ptr<state::Ctx>& ctx);

// Turns each valid line of "guardian.log" into an audit record "guardian.<event>", then
// removes the log and records "guardian.summary" {"events": n}. A log without a valid line
// stays.
void drain_log(state::Ctx& ctx);

// The verified state of `data_dir` as an object with "armed" (a live guardian holds the watch
// and no exit is expected), or {"error": "Missing" | "Unreadable" | "Tampered"}.
util::json::Json diagnose(const std::filesystem::path& data_dir, const std::string& key);

}  // namespace guardian
