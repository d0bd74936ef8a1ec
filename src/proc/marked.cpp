#include "proc/marked.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "proc/stat.hpp"
#include "util/ids.hpp"

namespace proc {

namespace {

// Rounds of looking: each kills what it finds, so more than a few means a fork storm that the
// next run end takes up again.
constexpr int kMaxRounds = 8;

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool send_kill(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
  (void)pidfd;
  return ::kill(pid, SIGKILL) == 0;
}

// Whether the NUL-separated environment block holds exactly `entry`.
bool holds_entry(std::string_view block, std::string_view entry) {
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\0', at);
    if (end == std::string_view::npos) end = block.size();
    if (block.substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

// Nothing when the process is gone or not ours to read.
std::optional<std::string> read_environ(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether the process is a user process that is alive: not a kernel thread, zombie or dead.
// Those have no environment to read; a live process shows none only while it is inside an exec
// (between its new memory and its new environment being set up) or when it emptied its own.
bool live_user_process(pid_t pid) {
  const auto s = read_stat(pid);
  return s && !ended_state(s->state) && (s->flags & kKernelThreadFlag) == 0;
}

// The environment of a process, read again for a moment while it shows none although it lives.
std::string settled_environ(pid_t pid) {
  std::optional<std::string> env = read_environ(pid);
  for (int tries = 0; env && env->empty() && tries < 20 && live_user_process(pid); ++tries) {
    ::usleep(1000);
    env = read_environ(pid);
  }
  return env.value_or(std::string());
}

size_t kill_round(const std::string& entry) {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const pid_t self = ::getpid();
  size_t killed = 0;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || v <= 0 || v == self) continue;
    const pid_t pid = static_cast<pid_t>(v);
    // The pidfd first: if the pid is reused after it, the environment read is the new process's
    // and the signal goes to the process that was read.
    const int pidfd = pidfd_for(pid);
    if (pidfd < 0 && errno != ENOSYS) continue;
    if (holds_entry(settled_environ(pid), entry) && send_kill(pidfd, pid)) ++killed;
    if (pidfd >= 0) ::close(pidfd);
  }
  ::closedir(d);
  return killed;
}

}  // namespace

std::string new_run_mark() { return util::uuid_simple(); }

EnvChange run_mark_env(const std::string& mark) { return {std::string(kRunMarkEnv), mark}; }

size_t end_marked(std::string_view mark) {
  if (mark.empty()) return 0;
  const std::string entry = std::string(kRunMarkEnv) + "=" + std::string(mark);
  size_t total = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    const size_t n = kill_round(entry);
    total += n;
    if (n == 0) break;
  }
  return total;
}

}  // namespace proc
