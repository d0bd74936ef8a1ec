#pragma once
// Runs a child process for tests (curl, node): arguments without a shell, optional standard
// input, standard output and error captured, a time-out after which the child is killed.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // the exit status; 128 + signal when killed by a signal; -1 when not run
  bool timed_out = false;
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::string& cwd = {});

// A child that runs in the background until wait() (or the destructor, which kills it).
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Waits for the child to end (killing it after `timeout`) and returns what it wrote.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The standard output read so far (reads what is available without waiting).
  const std::string& output_so_far();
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

}  // namespace testsupport
