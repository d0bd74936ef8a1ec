#include "guardian/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "proc/stat.hpp"

extern char** environ;

namespace guardian {

std::optional<uint64_t> process_start_time(uint32_t pid) {
  auto s = proc::read_stat(static_cast<pid_t>(pid));
  if (!s) return std::nullopt;
  return s->start;
}

bool pid_alive(uint32_t pid) { return pid_alive(pid, 0); }

bool pid_alive(uint32_t pid, uint64_t start) {
  auto s = proc::read_stat(static_cast<pid_t>(pid));
  if (!s || (start != 0 && s->start != start)) return false;
  return proc::still_running(static_cast<pid_t>(pid), *s);
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileId> process_exe_id(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return file_id("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             Streams streams, const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || x.starts_with(name);
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const Stream modes[3] = {streams.in, streams.out, streams.err};
  for (int fd = 0; fd <= 2; ++fd)
    if (modes[fd] == Stream::Null)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Sockets and files of the application must not outlive it in its watcher or its relaunch.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("{}", std::strerror(rc));
  return pid;
}

}  // namespace guardian
