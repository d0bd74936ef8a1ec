#pragma once
// The guardian's state file, "guardian.json" in the data directory: the one thing the
// application and its guardian process tell each other (which process is watched, which
// guardian watches it, and whether its coming exit is expected). Every write is signed with an
// HMAC-SHA256 under the configuration's client key and every read verifies it, so an edited or
// foreign file is recognised and not obeyed. Files only, no lock: a new file is put in place by
// a rename. Any thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace guardian {

struct GuardianState {
  uint32_t pid = 0;           // the application process watched
  uint32_t guardian_pid = 0;  // the guardian that owns the watch; 0: none yet
  bool expect_exit = false;   // the application announced an orderly exit
};

enum class StateError { Missing, Unreadable, Tampered };
// "Missing", "Unreadable", "Tampered".
std::string_view to_text(StateError e);

inline constexpr std::string_view kStateFile = "guardian.json";

// The compact payload text: {"pid":..,"guardian_pid":..,"expect_exit":..}.
std::string payload_text(const GuardianState& s);

// Writes {"payload": payload text, "hmac": hex HMAC of it under `key`} through
// "guardian.json.tmp" and a rename (ten tries 15 ms apart). Silent on failure: the previous file
// stays in force.
void write_state_signed(const GuardianState& s, const std::filesystem::path& path, std::string_view key);

// The verified record, or why the file cannot be used.
std::expected<GuardianState, StateError> load_state_verified(const std::filesystem::path& path, std::string_view key);

// Marks the coming exit of this process as expected: the verified record with expect_exit set,
// or a new one for this process when the file does not verify. Always writes.
void expect_exit(const std::filesystem::path& data_dir, std::string_view key);

}  // namespace guardian
