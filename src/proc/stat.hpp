#pragma once
// The fields of /proc/<pid>/stat that process checks need, and what they tell of a process or a
// process group.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace proc {

struct ProcStat {
  char state = 0;      // 'R', 'S', 'D', 'Z' (zombie), 'X' (dead), ...
  pid_t pgrp = 0;      // the process group
  uint64_t flags = 0;  // the kernel's PF_* flags
  uint64_t start = 0;  // start time in clock ticks since boot
};

// Nothing when the process is gone or its line cannot be read.
std::optional<ProcStat> read_stat(pid_t pid);

// A zombie or dead state letter.
inline bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether the process whose line is `s` still runs: its main thread has not ended, or another of
// its threads lives on (a main thread that returned early shows as a zombie meanwhile).
bool still_running(pid_t pid, const ProcStat& s);

// Whether any process of the group `pgid` still runs. Members that are all zombies count as
// ended: where the machine's first process does not reap orphans they stay so for good. Only
// members seen in /proc count so: a group the kernel knows but /proc does not show runs.
bool group_running(pid_t pgid);

// The kernel's flag of its own threads, which have no memory or environment of their own.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

}  // namespace proc
