#pragma once
// The guardian's state file, "guardian.json" in the data directory: the one thing the
// application and its guardian process tell each other (which process is watched, which
// guardian watches it, and whether its coming exit is expected). Every write is signed with an
// HMAC-SHA256 under the configuration's client key and every read verifies it, so an edited or
// foreign file is recognised and not obeyed. A new file is put in place by a rename from a
// temporary file of the writing process; read-modify-writes hold the file lock "guardian.json.lock"
// (update_state), so the two processes never lose each other's change. Any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace guardian {

struct GuardianState {
  uint32_t pid = 0;           // the application process watched
  uint32_t guardian_pid = 0;  // the guardian that owns the watch; 0: none yet
  bool expect_exit = false;   // the application announced an orderly exit
  // Start times (clock ticks since boot, /proc/<pid>/stat) of the two processes, so that a
  // reused process id is not taken for them; 0: unknown. Written only when known.
  uint64_t pid_start = 0;
  uint64_t guardian_start = 0;
};

enum class StateError { Missing, Unreadable, Tampered };
// "Missing", "Unreadable", "Tampered".
std::string_view to_text(StateError e);

inline constexpr std::string_view kStateFile = "guardian.json";
inline constexpr std::string_view kLogFile = "guardian.log";

// The compact payload text: {"pid":..,"guardian_pid":..,"expect_exit":..} and the start times
// that are known.
std::string payload_text(const GuardianState& s);

// Writes {"payload": payload text, "hmac": hex HMAC of it under `key`} through a temporary file
// of this process and a rename. Silent on failure: the previous file stays in force.
void write_state_signed(const GuardianState& s, const std::filesystem::path& path, std::string_view key);

using StateRead = std::expected<GuardianState, StateError>;

// The verified record, or why the file cannot be used.
StateRead load_state_verified(const std::filesystem::path& path, std::string_view key);

// One read-modify-write of the state file under its file lock: `change` gets the current read
// and returns the record to write (none: the file stays). Returns what the file holds after.
StateRead update_state(const std::filesystem::path& path, std::string_view key,
                       const std::function<std::optional<GuardianState>(const StateRead&)>& change);

// The guardian `self` (started at `start`) takes the watch: the file's record (`last` when it
// does not verify) with the guardian's fields set; whatever else the application wrote, an
// expected exit above all, stays.
StateRead take_watch(const std::filesystem::path& path, std::string_view key, const GuardianState& last,
                     uint32_t self, uint64_t start);

// Marks the coming exit of this process as expected: the verified record with expect_exit set,
// or a new one for this process when the file does not verify. Always writes.
void expect_exit(const std::filesystem::path& data_dir, std::string_view key);

// "client_key" of "config.json" in `dir`, read straight from the file: none when the file is
// missing or not JSON, or the member is not a non-empty string.
std::optional<std::string> load_client_key(const std::filesystem::path& dir);

}  // namespace guardian
