#pragma once
// The one way this program starts child processes: shells, background jobs, runtimes, script
// runs, syntax checks, plug-in jobs. A program is started directly with its argument list
// (posix_spawn), never through a shell string; callers that run a shell command start the shell
// as the program.
//
// Every child starts in a process group of its own (its pgid is its pid), with default signal
// dispositions, an empty signal mask and no descriptor of ours but the standard streams it was
// given. The names in kScrubbedEnv are removed from every child's environment: they are the
// credentials of this system's loopback protocols and no tool may use them.
//
// A Child is owned by one thread at a time (it may be moved to another). Dropping a Child whose
// process has not been reaped kills its whole group and reaps it, so a child never outlives the
// code that lost track of it; once reaped, dropping it leaves the rest of the group alone (a
// command may start a server on purpose).
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/task.hpp"

namespace proc {

// Environment variables that no child inherits.
inline constexpr std::array<std::string_view, 5> kScrubbedEnv = {"QAV_WORKER_TOKEN", "QAV_HOST_EVENT_URL",
                                                                 "QAV_HOST_PID", "QAV_TUI", "QAV_CREDENTIALS_FD"};

// The descriptor on which a child reads the credentials its parent handed to it.
inline constexpr int kCredentialsFd = 3;

enum class Stdio { Null, Pipe, Inherit };

// One change to the inherited environment: set `name` to `value`, or remove it when none.
struct EnvChange {
  std::string name{};
  std::optional<std::string> value{};
};

struct Command {
  std::string program{};            // a path, or a bare name looked up on this process's PATH
  std::vector<std::string> args{};  // the arguments after the program name
  std::optional<std::filesystem::path> cwd{};  // none: this process's working directory
  std::vector<EnvChange> env{};                // applied in order on top of the inherited environment
  // Values of kScrubbedEnv names handed to this one child on purpose (the worker gets its
  // loopback credentials this way). They go on a pipe the child reads once at kCredentialsFd
  // (named by "QAV_CREDENTIALS_FD"), never into its environment, which stays readable in
  // /proc/<pid>/environ for its whole life. Every other child leaves this empty.
  std::vector<EnvChange> credentials{};
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

// A wait status as waitpid reports it.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw() const { return raw_; }
  bool success() const { return raw_ == 0; }
  // The exit code when the child exited normally; none when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended the child, if one did.
  std::optional<int> signal() const;

 private:
  int raw_;
};

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The process group of the child and everything it starts (unless they leave it).
  pid_t pgid() const { return pid_; }

  // Our ends of the piped standard streams (empty for streams that are not piped). Callers may
  // take them (std::move) and read or write them as they like.
  Fd& in() { return in_; }
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // Checks without blocking whether the child has exited; reaps it when it has. An error is the
  // system's text (for example when someone else reaped it).
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit until `deadline` or until `stop` is requested; none when neither came.
  Result<std::optional<ExitStatus>> wait_until(const util::Deadline& deadline, std::stop_token stop = {});
  // The status once reaped.
  std::optional<ExitStatus> status() const { return status_; }
  bool reaped() const { return status_.has_value() || lost_; }
  // A descriptor that polls readable once the child has exited; -1 where the kernel has none.
  int exit_fd() const { return pidfd_.get(); }

  // Sends `sig` to the whole group; a group that has ended is no error.
  void signal_group(int sig) const;
  // True while any process of the group runs. Zombies do not count: under a parent that never
  // reaps them they would keep a dead group alive.
  bool group_alive() const;
  // Ends the group: TERM to all of it, up to `grace` for it to go, then KILL; then waits up to
  // `reap_wait` for the child itself. Blocking. What status was had is in status().
  void terminate_group(std::chrono::milliseconds grace, std::chrono::milliseconds reap_wait);

 private:
  friend Result<Child> spawn(const Command& cmd);
  pid_t pid_ = -1;
  Fd pidfd_;  // readable once the child has exited; empty on kernels without pidfd_open
  Fd in_, out_, err_;
  std::optional<ExitStatus> status_;
  bool lost_ = false;  // waiting failed for good; nothing more can be learnt
};

// Starts the command. The error is the system's text for why it could not start (a program
// that does not exist, a working directory that does not exist, ...).
Result<Child> spawn(const Command& cmd);

// The environment a child of `cmd` gets, as "NAME=value" entries: the inherited one without the
// scrubbed names, `changes` on top, then "QAV_CREDENTIALS_FD" when `credentials` are handed on.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes,
                                           const std::vector<EnvChange>& credentials = {});

// In a child given credentials: the value its parent handed on for `name`, removed from what is
// kept (each is taken once). The pipe is read and closed on the first call. Without such a pipe
// the environment variable is taken (and unset) instead.
std::optional<std::string> take_credential(const char* name);

}  // namespace proc
