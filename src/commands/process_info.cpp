#include "commands/process_info.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>


namespace commands {

uint64_t mem_usage() {
  // Only this process is read: /proc/self/statm's second field is the resident page count.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = ::sysconf(_SC_PAGESIZE);
  if (n != 2 || page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

bool is_headless() {
  const char* v = std::getenv("QAV_HEADLESS");
  if (!v) return false;
  std::string_view s(v);
  if (s == "1") return true;
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != "true"[i]) return false;
  return true;
}

}  // namespace commands
