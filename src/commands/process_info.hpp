#pragma once
// Two small questions the window asks about this process. Any thread; no context needed.
#include <cstdint>

namespace commands {

// The resident memory size of this process in bytes; 0 when the system does not say.
uint64_t mem_usage();

// Whether QAV_HEADLESS is "1" or "true" in any letter case.
bool is_headless();

}  // namespace commands
