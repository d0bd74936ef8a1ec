#pragma once
// The fields of /proc/<pid>/stat that process checks need.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace proc {

struct ProcStat {
  char state = 0;      // 'R', 'S', 'D', 'Z' (zombie), 'X' (dead), ...
  uint64_t flags = 0;  // the kernel's PF_* flags
  uint64_t start = 0;  // start time in clock ticks since boot
};

// Nothing when the process is gone or its line cannot be read.
std::optional<ProcStat> read_stat(pid_t pid);

// A zombie or dead state letter.
inline bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The kernel's flag of its own threads, which have no memory or environment of their own.
inline constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

}  // namespace proc
