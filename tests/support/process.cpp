#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

struct Spawned {
  int pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

void close_pipe_ends(std::initializer_list<int*> pipes) {
  for (int* p : pipes)
    for (int i = 0; i < 2; ++i)
      if (p[i] >= 0) {
        ::close(p[i]);
        p[i] = -1;
      }
}

// This process's environment with `extra` set on top, built before a fork so that the child
// only calls what is safe after it.
std::vector<std::string> environment_with(const EnvVars& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

Spawned spawn(const std::vector<std::string>& argv, bool with_stdin, const std::string& cwd,
              const EnvVars& env = {}) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if ((with_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_pipe_ends({in_pipe, out_pipe, err_pipe});
    return {};
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    close_pipe_ends({in_pipe, out_pipe, err_pipe});
    return {};
  }
  if (pid == 0) {
    if (with_stdin) {
      ::dup2(in_pipe[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  Spawned s;
  s.pid = pid;
  if (with_stdin) {
    ::close(in_pipe[0]);
    s.in_fd = in_pipe[1];
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  s.out_fd = out_pipe[0];
  s.err_fd = err_pipe[0];
  return s;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads from whichever of the fds is ready, at most `timeout_ms`; closes an fd at EOF (sets -1).
void read_some(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  if (::poll(p, 2, timeout_ms) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (p[i].fd < 0 || p[i].revents == 0) continue;
    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(p[i].fd);
      (i == 0 ? out_fd : err_fd) = -1;
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout, const std::string& cwd, const EnvVars& env) {
  ProcessResult r;
  Spawned s = spawn(argv, true, cwd, env);
  if (s.pid <= 0) return r;
  // Write the input from a helper loop interleaved with reading, so big inputs do not deadlock.
  size_t written = 0;
  ::fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(s.in_fd);
    s.in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (s.out_fd >= 0 || s.err_fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      ::kill(s.pid, SIGKILL);
      break;
    }
    if (s.in_fd >= 0) {
      ssize_t n = ::write(s.in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(s.in_fd);
        s.in_fd = -1;
      }
    }
    read_some(s.out_fd, s.err_fd, r.out, r.err, 20);
  }
  if (s.in_fd >= 0) ::close(s.in_fd);
  if (s.out_fd >= 0) ::close(s.out_fd);
  if (s.err_fd >= 0) ::close(s.err_fd);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  r.exit_code = decode_status(status);
  return r;
}

std::vector<std::string> child_test_argv(const std::string& name) {
  return {"/proc/self/exe", "--gtest_filter=" + name};
}

ProcessResult run_child_test(const std::string& name, const EnvVars& env, std::chrono::milliseconds timeout) {
  return run_process(child_test_argv(name), {}, timeout, {}, env);
}

bool child_test_passed(const ProcessResult& r) {
  return r.exit_code == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos &&
         r.out.find("[  SKIPPED ]") == std::string::npos;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvVars& env) {
  Spawned s = spawn(argv, false, {}, env);
  pid_ = s.pid;
  out_fd_ = s.out_fd;
  err_fd_ = s.err_fd;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void BackgroundProcess::pump(int timeout_ms) {
  if (out_fd_ < 0 && err_fd_ < 0) return;
  read_some(out_fd_, err_fd_, result_.out, result_.err, timeout_ms);
}

const std::string& BackgroundProcess::output_so_far() {
  for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
    size_t before = result_.out.size() + result_.err.size();
    pump(0);
    if (result_.out.size() + result_.err.size() == before) break;
  }
  return result_.out;
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (done_ || pid_ <= 0) return result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(20);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  result_.exit_code = decode_status(status);
  done_ = true;
  return result_;
}

namespace {

// State letter and process group of /proc/<pid>/stat; the name may hold spaces and parentheses,
// so the fields are read after its last ')'.
bool read_stat(const std::filesystem::path& stat, char& state, pid_t& pgrp, pid_t* parent = nullptr) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  pid_t ppid = 0;
  if (!(rest >> state >> ppid >> pgrp)) return false;
  if (parent) *parent = ppid;
  return true;
}

}  // namespace

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t pgrp = 0;
    if (read_stat(e.path() / "stat", state, pgrp) && pgrp == pgid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

bool group_gone(pid_t pgid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!group_members(pgid).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool process_alive(pid_t pid) {
  char state = 0;
  pid_t pgrp = 0;
  return read_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat", state, pgrp) && state != 'Z';
}

pid_t worker_of(pid_t host) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t pgrp = 0, ppid = 0;
    if (!read_stat(e.path() / "stat", state, pgrp, &ppid) || ppid != host || state == 'Z') continue;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (line.find("--agent-worker") != std::string::npos) return std::stoi(name);
  }
  return 0;
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

uint16_t served_port(const std::filesystem::path& data_dir, uint16_t asked) {
  std::ifstream in(data_dir / "config.json");
  const auto j = nlohmann::json::parse(in, nullptr, false);
  const auto at = j.is_object() ? j.find("port") : j.end();
  if (at == j.end() || !at->is_number_unsigned()) return asked;
  const auto port = at->get<uint64_t>();
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : asked;
}

}  // namespace testsupport
