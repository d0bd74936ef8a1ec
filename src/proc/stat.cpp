#include "proc/stat.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace proc {

std::optional<ProcStat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold anything, ") " included: the fields are counted
  // from its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  ProcStat out;
  // Fields after the name: 3 state, 4 ppid, ..., 9 flags, ..., 22 starttime.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    uint64_t* number = field == 9 ? &out.flags : field == 22 ? &out.start : nullptr;
    if (field == 3) out.state = value.front();
    if (number && std::from_chars(value.data(), value.data() + value.size(), *number).ec != std::errc())
      return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return out;
}

}  // namespace proc
