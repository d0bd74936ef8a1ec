#pragma once
// Restarting the desktop application: the ending process lets go of its single-instance lock and
// starts the program again with QAV_RESTART_OF=<its pid>; the new process waits for that process
// to end before it takes the lock.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace app {

inline constexpr const char* kRestartOfVar = "QAV_RESTART_OF";

// Starts `program` as the successor of this process: with this process's arguments (so in the
// same mode, on the same data directory), environment and working directory, in a session of its
// own, standard input on the null device, and output and error this process's own unless they
// are a terminal (then the null device too). Never on a terminal: a program started with no
// argument on one would be the terminal interface. Call just before the process ends.
Result<void> start_successor(const std::filesystem::path& program);

// This process's arguments after the program's path (/proc/self/cmdline).
std::vector<std::string> own_arguments();

// When QAV_RESTART_OF names a process, waits until it has ended or `limit` has passed, and
// removes the variable. At the start of the entry point.
void wait_for_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace app
