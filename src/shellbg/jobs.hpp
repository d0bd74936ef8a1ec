#pragma once
// Background shell jobs: a command that runs on after the shell tool has returned. The runner
// hands the running child over (through CtxJobs, its JobSink); the job gets the next id of the
// process ("sh1", "sh2", ...; "shw1", "shw2", ... in a worker), enters the context's job table, announces itself ("shell-job"
// phase "started", audit "shell.background") and gets a thread of its own.
//
// The job's thread reads both output pipes: every line goes to the job's log (its newest 2000
// lines) and, in batches of at most 20 lines and at most 500 ms late, to "shell-job-log" events;
// a bounded head and tail of each stream is kept for the report. It ends the job at the first
// of: the shell's exit, a cancel, or the six-hour limit. Cancel and the limit end the job's whole
// process group (TERM, a grace, then KILL). After the end it reads on for up to 5 s, then
// removes the job from the table and publishes the outcome ("shell-job" phase "done" or
// "killed", audit "shell.done"/"shell.cancelled"/"shell.timeout", all with actor "host") and,
// for a job of a chat session, a completion message for the job reporter (report.hpp). Output
// that comes later (a process the command left running) still goes to log events until its pipe
// closes. Destroying the context ends every job's group and waits for the threads.
//
// Every function may be called from any thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shellbg/job_table.hpp"
#include "shellbg/runner.hpp"

namespace state {
class Ctx;
}

namespace shellbg {

// The runner's view of the context's job table.
class CtxJobs final : public JobSink {
 public:
  explicit CtxJobs(state::Ctx& ctx) : ctx_(ctx) {}
  std::optional<std::string> find_running(const std::optional<std::string>& session_id,
                                          std::string_view command) override;
  std::string adopt(proc::Child child, JobStart start) override;

 private:
  state::Ctx& ctx_;
};

// Enters a running child as a job and starts its thread; returns the job id.
std::string register_job(state::Ctx& ctx, proc::Child child, JobStart start);

// The first job of the table (in id order) whose command equals `command` byte for byte and
// whose session equals `session_id` (both none counts as equal).
std::optional<std::string> find_running(state::Ctx& ctx, const std::optional<std::string>& session_id,
                                        std::string_view command);

// Asks the job to end; false when no job has that id. Neither removes the job nor waits for it.
bool cancel(state::Ctx& ctx, std::string_view job_id);

// One object per job: "command", "cwd", "elapsed_ms", "job_id", "log_lines", "session_id".
nlohmann::json list(state::Ctx& ctx);

// The job's object as in list(), with "logs" (all kept lines, oldest first) in place of
// "log_lines"; none when no job has that id.
std::optional<nlohmann::json> detail(state::Ctx& ctx, std::string_view job_id);

// Sends the "shell-job" event of `phase` for the job; the entries of `extra`, when it is an
// object, are added (replacing entries of the same key).
void emit(state::Ctx& ctx, std::string_view phase, const ShellJob& job, const nlohmann::json& extra);

// A log line as JSON: {"stream", "text", "ts_ms"}.
nlohmann::json to_json(const LogLine& line);

}  // namespace shellbg
