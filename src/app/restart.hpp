#pragma once
// Restarting the desktop application: the ending process lets go of its single-instance lock and
// starts the program again with QAV_RESTART_OF=<its pid>; the new process waits for that process
// to end before it takes the lock.
#include <chrono>
#include <filesystem>

#include "util/result.hpp"

namespace app {

inline constexpr const char* kRestartOfVar = "QAV_RESTART_OF";

// Starts `program` (no arguments, this process's environment and streams, its own session) as
// the successor of this process. Call just before the process ends.
Result<void> start_successor(const std::filesystem::path& program);

// When QAV_RESTART_OF names a process, waits until it has ended or `limit` has passed, and
// removes the variable. At the start of the entry point.
void wait_for_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace app
