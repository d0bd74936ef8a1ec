#pragma once
// Ending every process a run started, also those that left its process group or session
// (setsid) and those whose parent has exited. A run's child gets one marker in its environment,
// which every process it starts inherits; when the run ends, every process of this user that
// still carries the marker is killed. A process that replaced its whole environment escapes.
//
// Any thread. Reads /proc; signals through pidfds, so a pid reused meanwhile is never hit.
#include <cstddef>
#include <string>
#include <string_view>

#include "proc/process.hpp"

namespace proc {

// The environment variable that carries a run's marker.
inline constexpr std::string_view kRunMarkEnv = "QAV_RUN_MARK";

// A new marker, unique to one run.
std::string new_run_mark();

// The environment change that puts `mark` on a child.
EnvChange run_mark_env(const std::string& mark);

// Kills (SIGKILL) every process but this one that carries `mark`, looking again until a look
// finds none (a process may fork while the others are killed). Returns how many were killed.
size_t end_marked(std::string_view mark);

}  // namespace proc
