#pragma once
// The shell command runner: runs one command line of the model's shell tool in the configured
// shell and returns its exit code and output, or hands the still-running child to a background
// job and returns the job's id.
//
// Three modes. Default: the command gets `short_wait` (2000 ms) to finish while its output is
// read (up to the result's cap; more is read and dropped, so a large output never blocks it); a
// finished command's output is returned, a running one becomes a background job that starts
// from what was read so far. Wait: the command gets
// `wait_limit` (600 s), then its group is ended and what it wrote is returned with "status"
// "wait_killed". Background: the command becomes a job at once. A command that already runs as a
// job of the same session is refused first, in every mode.
//
// Children have their standard input on the null device (they run in a process group of their
// own, where reading the terminal would stop them), their output on pipes, and this process's
// environment less the system's loopback credentials. After the shell exits, its output is read
// for at most `drain_grace` more, so a command that leaves a server running does not hang.
//
// Results are JSON objects (keys sorted); "stdout" and "stderr" are the output decoded as UTF-8
// (invalid bytes become U+FFFD) and cut at a character boundary to 60000 bytes plus "…".
//
// run() blocks the calling thread (a pool or task thread) until it returns; any number may run at
// once. Triggering `stop` ends the child's group and the run returns kRunCancelled.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proc/process.hpp"
#include "proc/supervise.hpp"
#include "util/result.hpp"

namespace shellbg {

using Json = nlohmann::json;

inline constexpr size_t kOutputCap = 60000;
inline constexpr size_t kQuotedCommandCap = 120;
inline constexpr std::string_view kRunCancelled = "Command cancelled";

// What a background job starts from: the command in the caller's form (not the shell's line),
// and what the runner already read of each output stream (bytes beyond those kept are counted
// in `total`; a stream whose end or read error came is no longer in the child).
struct JobStart {
  std::string command{};
  std::optional<std::string> cwd{};
  std::optional<std::string> session_id{};
  proc::Stream out{};
  proc::Stream err{};
};

// The job table as the runner sees it; the background-jobs module implements it. Both calls may
// come from any thread at once.
class JobSink {
 public:
  virtual ~JobSink() = default;
  // The id of the first job in the table whose command equals `command` byte for byte and whose
  // session equals `session_id` (both none counts as equal).
  virtual std::optional<std::string> find_running(const std::optional<std::string>& session_id,
                                                  std::string_view command) = 0;
  // Takes over a running child whose output pipes are still open (their bytes up to now are in
  // `start`; a pipe that has ended is empty in the child): gives the job its id
  // ("sh" and a number), enters it in the table, announces it, starts its task and returns the id.
  virtual std::string adopt(proc::Child child, JobStart start) = 0;
};

struct RunRequest {
  std::string command{};
  std::optional<std::string> cwd{};  // already resolved by the sandbox; none = our own directory
  std::optional<std::string> session_id{};
  bool background = false;
  bool wait = false;  // looked at first: wait and background together means wait
  // A run mark (proc/marked.hpp) for the command and all it starts; empty: none.
  std::string mark{};
};

// The runner's fixed times; tests shorten them.
struct Timings {
  std::chrono::milliseconds wait_limit{600'000};
  std::chrono::milliseconds short_wait{2000};
  std::chrono::milliseconds drain_grace{2000};
  std::chrono::milliseconds kill_grace{1000};
  std::chrono::milliseconds reap_wait{5000};
};

// Runs `req` in the shell chosen for `default_shell` (the configured text, read by the caller).
Result<Json> run(const RunRequest& req, std::string_view default_shell, JobSink& jobs, std::stop_token stop = {},
                 const Timings& timings = {});

// The child command for a command line: the shell program, its leading arguments, then the
// command as one argument (prefixed with a UTF-8 output setting for PowerShell). The shell is
// the configured one, else the automatic choice, else "powershell -Command".
proc::Command shell_command(std::string_view configured_shell, std::string_view command,
                            const std::optional<std::string>& cwd);

// True when the shell that shell_command would start is PowerShell.
bool shell_is_ps(std::string_view configured_shell);

// True when the command holds an "&" that PowerShell takes as its background operator.
bool ps_bare_ampersand(std::string_view command);

// Output bytes as a result text: decoded lossily, cut to kOutputCap bytes plus "…". `more`
// says that bytes beyond those given were written (and dropped).
std::string output_text(std::string_view bytes, bool more = false);

}  // namespace shellbg
