#include "shellbg/jobs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "shellbg/capture.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "util/time.hpp"
#include "worker/bridge.hpp"

namespace shellbg {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBatchLines = 20;
constexpr size_t kReadChunk = 64 * 1024;
// Read per stream and wake-up at most, so that a flooding stream leaves room for the other
// stream, the timers and a cancel.
constexpr size_t kReadPerRound = 1024 * 1024;
// Poll interval where the kernel cannot tell us of the exit (no pidfd).
constexpr auto kTick = 20ms;

uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void set_nonblocking(const proc::Fd& fd) {
  if (!fd) return;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
}

// One output stream of a job as the job's thread reads it.
struct Stream {
  const char* label;
  proc::Fd fd;
  LineSplitter lines;
  TextCapture text;
  std::vector<LogLine> batch;
  Clock::time_point last_batch;
};

// The life of one job on its own thread, from the hand-over to the end of its output.
class JobRun {
 public:
  // Takes in what the runner read already, so the job's log holds it before its id is returned.
  JobRun(state::Ctx& ctx, std::shared_ptr<ShellJob> job, proc::Child child, JobStart start, const JobTimings& t)
      : ctx_(ctx), job_(std::move(job)), child_(std::move(child)), t_(t) {
    const auto now = Clock::now();
    streams_[0] = {"out", std::move(child_.out()), {}, {}, {}, now};
    streams_[1] = {"err", std::move(child_.err()), {}, {}, {}, now};
    seed(streams_[0], start.out, now);
    seed(streams_[1], start.err, now);
  }

  void run(std::stop_token shutdown) {
    shutdown_ = std::move(shutdown);
    proc::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto poke = [fd = wake.get()] {
      uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    };
    std::stop_callback<std::function<void()>> on_cancel(job_->cancel.get_token(), poke);
    std::stop_callback<std::function<void()>> on_shutdown(shutdown_, poke);
    const util::Deadline limit(t_.limit);

    for (;;) {
      if (shutdown_.stop_requested()) {
        // The process is going away: its running commands go with it, unreported.
        if (phase_ == Phase::Running) child_.terminate_group(t_.kill_grace, t_.reap_wait);
        return;
      }
      if (phase_ == Phase::Running) {
        (void)child_.try_wait();  // an error leaves the child reaped without a status
        if (child_.reaped()) {
          start_collecting();
        } else if (job_->cancel.stop_requested()) {
          end_group("cancelled");
        } else if (limit.expired()) {
          end_group("timeout");
        }
      }
      if (phase_ == Phase::Collecting && (all_closed() || collect_until_.expired())) {
        publish();
        phase_ = Phase::Trailing;
      }
      if (phase_ == Phase::Trailing && all_closed()) return;

      pollfd fds[4];
      nfds_t n = 0;
      int at[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (streams_[i].fd) {
          at[i] = static_cast<int>(n);
          fds[n++] = {streams_[i].fd.get(), POLLIN, 0};
        }
      }
      const bool exit_watched = phase_ == Phase::Running && child_.exit_fd() >= 0;
      if (exit_watched) fds[n++] = {child_.exit_fd(), POLLIN, 0};
      int wake_at = -1;
      if (wake) {
        wake_at = static_cast<int>(n);
        fds[n++] = {wake.get(), POLLIN, 0};
      }
      ::poll(fds, n, timeout_ms(limit, exit_watched, static_cast<bool>(wake)));

      const auto now = Clock::now();
      for (int i = 0; i < 2; ++i) {
        if (at[i] >= 0 && fds[at[i]].revents != 0) read_ready(streams_[i], now);
      }
      if (wake_at >= 0 && fds[wake_at].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      for (auto& s : streams_) {
        if (!s.batch.empty() && now - s.last_batch >= t_.batch) flush(s, now);
      }
    }
  }

 private:
  enum class Phase { Running, Collecting, Trailing };

  // What the runner read before the hand-over comes first.
  void seed(Stream& s, const proc::Stream& read, Clock::time_point now) {
    if (!read.bytes.empty()) take(s, read.bytes, now);
    if (read.cut()) {
      s.lines.finish([&](std::string_view line, bool cut) { add_line(s, line, cut, now); });
      s.text.skip(read.total - read.bytes.size());
    }
    if (s.fd) {
      set_nonblocking(s.fd);
    } else {
      close(s, now);
    }
  }

  void take(Stream& s, std::string_view bytes, Clock::time_point now) {
    s.text.append(bytes);
    s.lines.feed(bytes, [&](std::string_view line, bool cut) { add_line(s, line, cut, now); });
  }

  void add_line(Stream& s, std::string_view raw, bool cut, Clock::time_point now) {
    LogLine line{s.label, log_text(raw, cut), ms_between(job_->started, now)};
    {
      auto logs = job_->logs.lock();
      logs->push_back(line);
      while (logs->size() > kLogLines) logs->pop_front();
    }
    s.batch.push_back(std::move(line));
    if (s.batch.size() >= kBatchLines || now - s.last_batch >= t_.batch) flush(s, now);
  }

  void flush(Stream& s, Clock::time_point now) {
    s.last_batch = now;
    if (s.batch.empty()) return;
    Json lines = Json::array();
    for (const auto& l : s.batch) lines.push_back(to_json(l));
    const size_t added = s.batch.size();
    s.batch.clear();
    worker::emit_ui(ctx_, "shell-job-log", Json{{"added", added}, {"job_id", job_->id}, {"lines", std::move(lines)}});
  }

  // Reads what the pipe has now, up to a bound per round; the end or an error closes the stream.
  void read_ready(Stream& s, Clock::time_point now) {
    char buf[kReadChunk];
    for (size_t got = 0; got < kReadPerRound;) {
      ssize_t r = ::read(s.fd.get(), buf, sizeof buf);
      if (r > 0) {
        take(s, std::string_view(buf, static_cast<size_t>(r)), now);
        got += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close(s, now);
      return;
    }
  }

  void close(Stream& s, Clock::time_point now) {
    s.lines.finish([&](std::string_view line, bool cut) { add_line(s, line, cut, now); });
    flush(s, now);
    s.fd.reset();
  }

  bool all_closed() const { return !streams_[0].fd && !streams_[1].fd; }

  void start_collecting() {
    phase_ = Phase::Collecting;
    collect_until_ = util::Deadline(t_.collect);
  }

  void end_group(const char* why) {
    status_ = why;
    child_.terminate_group(t_.kill_grace, t_.reap_wait);
    start_collecting();
  }

  // Until the next thing to look at; short where the kernel cannot wake us for it.
  int timeout_ms(const util::Deadline& limit, bool exit_watched, bool wake_watched) const {
    using Dur = Clock::duration;
    Dur wait = Dur::max();
    if (phase_ == Phase::Running) {
      wait = limit.remaining();
      if (!exit_watched) wait = std::min<Dur>(wait, kTick);
    } else if (phase_ == Phase::Collecting) {
      wait = collect_until_.remaining();
    }
    if (!wake_watched) wait = std::min<Dur>(wait, kTick);
    const auto now = Clock::now();
    for (const auto& s : streams_) {
      if (!s.batch.empty()) wait = std::min<Dur>(wait, std::max<Dur>(Dur::zero(), s.last_batch + t_.batch - now));
    }
    if (wait == Dur::max()) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000));
  }

  void publish() {
    const auto now = Clock::now();
    for (auto& s : streams_) flush(s, now);
    std::string out = streams_[0].text.text();
    std::string err = streams_[1].text.text();
    ctx_.shell_jobs.jobs.lock()->erase(job_->id);
    const uint64_t ms = ms_between(job_->started, now);
    std::optional<int32_t> code;
    if (status_ == "done" && child_.status()) code = child_.status()->code();
    if (status_ == "done") {
      const Json code_json = code ? Json(*code) : Json(nullptr);
      emit(ctx_, "done", *job_, Json{{"code", code_json}, {"ms", ms}});
      audit::record(ctx_, "host", "shell.done", job_->id, Json{{"code", code_json}, {"command", job_->command}}, true);
    } else {
      emit(ctx_, "killed", *job_, Json{{"ms", ms}, {"reason", status_}});
      audit::record(ctx_, "host", status_ == "cancelled" ? "shell.cancelled" : "shell.timeout", job_->id,
                    Json{{"command", job_->command}}, true);
    }
    if (job_->session_id) {
      notify_session_result(ctx_, JobDone{*job_->session_id, job_->id, job_->command, std::move(out), std::move(err),
                                          status_, code});
    }
  }

  state::Ctx& ctx_;
  std::shared_ptr<ShellJob> job_;
  proc::Child child_;
  JobTimings t_;
  std::stop_token shutdown_;
  Stream streams_[2];
  Phase phase_ = Phase::Running;
  util::Deadline collect_until_ = util::Deadline::never();
  std::string status_ = "done";
};

Json job_object(const ShellJob& job, Clock::time_point now) {
  return Json{{"command", job.command},
              {"cwd", opt_text(job.cwd)},
              {"elapsed_ms", ms_between(job.started, now)},
              {"job_id", job.id},
              {"session_id", opt_text(job.session_id)}};
}

}  // namespace

std::optional<std::string> CtxJobs::find_running(const std::optional<std::string>& session_id,
                                                 std::string_view command) {
  return shellbg::find_running(ctx_, session_id, command);
}

std::string CtxJobs::adopt(proc::Child child, JobStart start) { return register_job(ctx_, std::move(child), std::move(start)); }

std::string register_job(state::Ctx& ctx, proc::Child child, JobStart start) {
  JobTable& table = ctx.shell_jobs;
  auto job = std::make_shared<ShellJob>();
  // The window lists the worker's jobs beside the main process's, so the two never share an id.
  const bool in_worker = ctx.role.load() == state::Role::Worker;
  job->id = fmt::format("{}{}", in_worker ? "shw" : "sh", table.next_id.fetch_add(1));
  job->command = start.command;
  job->session_id = start.session_id;
  job->cwd = start.cwd;
  job->started = Clock::now();
  table.jobs.lock()->insert_or_assign(job->id, job);
  emit(ctx, "started", *job, Json());
  audit::record(ctx, "host", "shell.background", job->id,
                Json{{"command", job->command}, {"session", opt_text(job->session_id)}}, true);

  const JobTimings timings = table.timings.get();
  auto run = std::make_unique<JobRun>(ctx, job, std::move(child), std::move(start), timings);
  bool running = false;
  try {
    running = table.start("job " + job->id,
                          [run = std::move(run)](std::stop_token shutdown) mutable { run->run(std::move(shutdown)); });
  } catch (const std::system_error&) {
    // No thread: the child went with the dropped task, its group ended.
  }
  if (!running) table.jobs.lock()->erase(job->id);
  return job->id;
}

std::optional<std::string> find_running(state::Ctx& ctx, const std::optional<std::string>& session_id,
                                        std::string_view command) {
  auto jobs = ctx.shell_jobs.jobs.lock();
  for (const auto& [id, job] : *jobs) {
    if (job->command == command && job->session_id == session_id) return id;
  }
  return std::nullopt;
}

bool cancel(state::Ctx& ctx, std::string_view job_id) {
  std::shared_ptr<ShellJob> job;
  {
    auto jobs = ctx.shell_jobs.jobs.lock();
    auto it = jobs->find(std::string(job_id));
    if (it == jobs->end()) return false;
    job = it->second;
  }
  job->cancel.request_stop();
  return true;
}

Json list(state::Ctx& ctx) {
  Json out = Json::array();
  const auto now = Clock::now();
  auto jobs = ctx.shell_jobs.jobs.lock();
  for (const auto& [id, job] : *jobs) {
    Json o = job_object(*job, now);
    o["log_lines"] = job->logs.lock()->size();
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<Json> detail(state::Ctx& ctx, std::string_view job_id) {
  std::shared_ptr<ShellJob> job;
  {
    auto jobs = ctx.shell_jobs.jobs.lock();
    auto it = jobs->find(std::string(job_id));
    if (it == jobs->end()) return std::nullopt;
    job = it->second;
  }
  std::deque<LogLine> lines = job->logs.get();
  Json o = job_object(*job, Clock::now());
  Json logs = Json::array();
  for (const auto& l : lines) logs.push_back(to_json(l));
  o["logs"] = std::move(logs);
  return o;
}

void emit(state::Ctx& ctx, std::string_view phase, const ShellJob& job, const Json& extra) {
  Json o{{"command", job.command},
         {"cwd", opt_text(job.cwd)},
         {"job_id", job.id},
         {"phase", phase},
         {"session_id", opt_text(job.session_id)},
         {"ts", util::now_ts()}};
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) o[k] = v;
  }
  worker::emit_ui(ctx, "shell-job", o);
}

Json to_json(const LogLine& line) { return Json{{"stream", line.stream}, {"text", line.text}, {"ts_ms", line.ts_ms}}; }

}  // namespace shellbg
