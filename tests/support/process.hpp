#pragma once
// Runs a child process for tests (curl, node): arguments without a shell, optional standard
// input, standard output and error captured, a time-out after which the child is killed.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // the exit status; 128 + signal when killed by a signal; -1 when not run
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Variables set in a child's environment on top of this process's own.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::string& cwd = {}, const EnvVars& env = {});

// The arguments that run one test of this test program (`Suite.Name`) in a process of its own.
// Tests that need a second process of the program's code start it this way, never by fork():
// a child forked from a process with threads may wait forever on a lock (the allocator's, under
// AddressSanitizer) that a thread it does not have held at the fork. Such a child test reads
// what it needs from its environment and skips itself without it.
std::vector<std::string> child_test_argv(const std::string& name);

// Runs child_test_argv(name) with `env` added to its environment and waits for it.
ProcessResult run_child_test(const std::string& name, const EnvVars& env,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether a child test ended well having run (not skipped for want of its environment).
bool child_test_passed(const ProcessResult& r);

// A child that runs in the background until wait() (or the destructor, which kills it).
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv, const EnvVars& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Waits for the child to end (killing it after `timeout`) and returns what it wrote.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The standard output read so far (reads what is available without waiting).
  const std::string& output_so_far();
  // The standard error read so far by output_so_far().
  const std::string& errors_so_far() const { return result_.err; }
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessResult result_;
  bool done_ = false;
};

// The live (not zombie) processes whose process group is `pgid`, read from /proc.
std::vector<pid_t> group_members(pid_t pgid);

// Waits up to `timeout` for group_members(pgid) to become empty; true when it did.
bool group_gone(pid_t pgid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether a live (not zombie) process with this id exists.
bool process_alive(pid_t pid);

// The live worker that the desktop `host` started (its child with "--agent-worker" on the command
// line); 0 when there is none.
pid_t worker_of(pid_t host);

// A loopback port that was free a moment ago.
uint16_t free_loopback_port();

// The port the program's HTTP API serves on, as its settings in `data_dir` say (`asked` while they
// cannot be read): a port found free a moment before may have been taken by then, and the program
// then serves on another one and writes it there.
uint16_t served_port(const std::filesystem::path& data_dir, uint16_t asked);

}  // namespace testsupport
