#pragma once
// The background shell jobs of one process as its context holds them: the job table, the id
// counter, the job threads, the completion channel of the job reporter and the hook that runs a
// follow-up turn. What is done with them lives in shellbg/jobs.hpp and shellbg/report.hpp.
// Nothing here is saved; jobs end with their context.
//
// Every member is safe from any thread. The table's lock may be held while one job's log lock is
// taken (listing); no other lock is ever taken inside another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "util/channel.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace state {
class Ctx;
}

namespace shellbg {

// One captured output line: its stream ("out" or "err"), its text without trailing white space,
// and the milliseconds from the job's start to the moment it was read.
struct LogLine {
  std::string stream;
  std::string text;
  uint64_t ts_ms = 0;
};

// The log of a job keeps its newest lines of both streams, in the order they were read.
inline constexpr size_t kLogLines = 2000;

// One background job, shared by the table and the job's thread. Only `cancel` and `logs` change.
struct ShellJob {
  std::string id;  // "sh" and the counter's value
  std::string command;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::chrono::steady_clock::time_point started;
  std::stop_source cancel;  // one permit: a request before the thread looks is kept
  util::Guarded<std::deque<LogLine>> logs;
};

// The completion message of a finished job (and of a plug-in job) for the job reporter. Status
// words: "done", "cancelled", "timeout", and "failed" for a plug-in job that failed.
struct JobDone {
  std::string session_id;
  std::string job_id;
  std::string command;
  std::string out;  // what the job wrote on standard output (bounded: head and tail)
  std::string err;  // likewise for standard error
  std::string status;
  std::optional<int32_t> code;  // none when no exit code was had, and always for "cancelled"/"timeout"
};

// Runs one chat turn of `session_id` with `message` as the user's message and returns when the
// turn has ended (through the worker or in this process: the turn loop decides). A session that
// already runs a turn fails with that refusal and has nothing appended; `stop` abandons the wait.
using FollowUp = std::function<Result<void>(state::Ctx& ctx, const std::string& session_id,
                                            const std::string& message, std::stop_token stop)>;

// The fixed times of jobs; tests shorten them.
struct JobTimings {
  std::chrono::milliseconds limit{6 * 3600 * 1000};  // a job's longest run
  std::chrono::milliseconds collect{5000};           // reading on after the end before reporting
  std::chrono::milliseconds batch{500};              // log lines wait at most this long for their event
  std::chrono::milliseconds kill_grace{2000};        // TERM to the group, then KILL after this
  std::chrono::milliseconds reap_wait{5000};
};

// Lets one holder per key in at a time (waited shell runs of one session go one after another).
class KeyedGate {
 public:
  // Waits until `key` is free and takes it; false (not taken) when `stop` came first.
  bool enter(const std::string& key, std::stop_token stop);
  void leave(const std::string& key);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> held_;
};

class JobTable {
 public:
  JobTable() = default;
  ~JobTable() { shutdown(); }
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Running jobs by id. An entry lives from registration until its outcome is published.
  util::Guarded<std::map<std::string, std::shared_ptr<ShellJob>>> jobs;
  // The number of the next job id; the first job of a process is sh1.
  std::atomic<uint64_t> next_id{1};
  util::Guarded<JobTimings> timings;
  // The channel of the reporter that runs now; empty while none runs (completions are dropped).
  util::Guarded<std::shared_ptr<util::Channel<JobDone>>> reporter;
  // How a report becomes a follow-up turn; empty until the turn loop installs it.
  util::Guarded<FollowUp> follow_up;
  // Shell runs that wait for their command, by session.
  KeyedGate waited_runs;

  // Starts a thread that belongs to the table: it gets a token that shutdown() stops. False
  // (and `fn` dropped) once shutdown() has begun.
  bool start(std::string name, std::move_only_function<void(std::stop_token)> fn);

  // Stops every thread of the table (each ends its job's process group) and waits for them.
  // Idempotent; the context calls it before anything the threads use goes away.
  void shutdown();
  // Whether shutdown() has job threads to wait for.
  bool busy() { return !tasks_.lock()->empty(); }

 private:
  std::stop_source stop_;
  util::Guarded<std::vector<util::Task>> tasks_;
};

}  // namespace shellbg
