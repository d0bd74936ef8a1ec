#include "proc/stat.hpp"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace proc {

namespace {

std::optional<pid_t> number_of(std::string_view name) {
  pid_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || n <= 0) return std::nullopt;
  return n;
}

// Calls `fn` with each number entry of the folder until it answers true; false when the folder
// cannot be read.
template <class Fn>
bool each_number(const std::string& folder, Fn&& fn) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    if (auto n = number_of(e->d_name); n && fn(*n)) break;
  }
  ::closedir(d);
  return true;
}

}  // namespace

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
  // Fields after the name: 3 state, 4 ppid, 5 pgrp, ..., 9 flags, ..., 22 starttime.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    uint64_t number = 0;
    const bool wanted = field == 5 || field == 9 || field == 22;
    if (field == 3) out.state = value.front();
    if (wanted && std::from_chars(value.data(), value.data() + value.size(), number).ec != std::errc())
      return std::nullopt;
    if (field == 5) out.pgrp = static_cast<pid_t>(number);
    if (field == 9) out.flags = number;
    if (field == 22) out.start = number;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return out;
}

bool still_running(pid_t pid, const ProcStat& s) {
  if (!ended_state(s.state)) return true;
  // Each thread's line is also at /proc/<tid>/stat.
  bool live = false;
  each_number("/proc/" + std::to_string(pid) + "/task", [&](pid_t tid) {
    auto t = read_stat(tid);
    live = t && !ended_state(t->state);
    return live;
  });
  return live;
}

bool group_running(pid_t pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // Something of the group is left, zombies included: look for a member that runs.
  bool seen = false;
  bool live = false;
  const bool read = each_number("/proc", [&](pid_t pid) {
    auto s = read_stat(pid);
    if (!s || s->pgrp != pgid) return false;
    seen = true;
    live = still_running(pid, *s);
    return live;
  });
  if (live || !read) return true;
  if (seen) return false;
  // A /proc that shows none of the group (another pid namespace's) proves nothing: the kernel
  // decides, zombies and all.
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

}  // namespace proc
