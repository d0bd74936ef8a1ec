#pragma once
// The plug-in job scheduler of the desktop process. Every 30 s (after the sleep, so the first
// look comes 30 s after the start) it takes the context's plug-in list, the disabled plug-ins and
// "_jobs.json" afresh, and starts every due job of an enabled plug-in on a thread of its own; the
// start is written to "_jobs.json" before the job runs. A job whose previous run has not ended is
// not started again: it is due at the first tick after that run ends.
//
// A run: the job's code (its file inside the plug-in folder, else its non-blank inline code) run
// by the script runner on the blocking pool with {} as parameters, the runtime word trimmed or
// "py", and tool_timeout_secs bounded to 1..600 as the limit; the run is awaited 600 s at most.
// Every run is audited by "host" as "plugin.job"; a job with a session hands its result to the
// job reporter ("plugin:<id>/<job>", status "done", or "failed" with exit code 1 and the error).
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "plugins/plugin.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace plugins {

inline constexpr std::chrono::seconds kTick{30};
inline constexpr std::chrono::seconds kJobWait{600};

// What the scheduler takes from the outside world; the defaults are the system's clock, an
// interruptible sleep and the script runner. Tests put a fake clock and sleeper here.
struct SchedulerHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  // Sleeps the given time; false when `stop` ended the sleep.
  std::function<bool(std::stop_token stop, std::chrono::seconds)> sleep;
  // Runs code with a runtime word and a time limit (blocking; on a pool thread).
  std::function<Result<util::json::Json>(state::Ctx& ctx, const std::string& runtime, const std::string& code,
                                         std::chrono::seconds limit, std::stop_token stop)>
      run;
  std::chrono::seconds job_wait = kJobWait;
};

// Ticks until `stop`. Holds the context meanwhile.
void scheduler(std::shared_ptr<state::Ctx> ctx, std::stop_token stop, SchedulerHooks hooks = {});

// One tick's work (without its sleep): the number of jobs started.
size_t run_due_jobs(const std::shared_ptr<state::Ctx>& ctx, const SchedulerHooks& hooks);

// The script runner with {} as parameters: the runner's result. Blocks until the run has ended;
// the scheduler calls it on the blocking pool (the default of SchedulerHooks::run).
Result<util::json::Json> run_job(state::Ctx& ctx, const std::string& runtime, const std::string& code,
                                 std::chrono::seconds limit, std::stop_token stop = {});

}  // namespace plugins
