#include "shellbg/report.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "session/session.hpp"
#include "session/sync.hpp"
#include "shellbg/capture.hpp"
#include "agent/turn_table.hpp"
#include "state/ctx.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace shellbg {

namespace {

using namespace std::chrono_literals;

constexpr size_t kQuotedCommand = 120;
// How a turn refuses a session that runs one already.
constexpr std::string_view kBusyMark = "正在执行的回合";

struct Wording {
  std::string_view header;
  std::string_view instruction;
  size_t out_limit;
  size_t err_limit;
};

Wording wording(std::string_view status) {
  if (status == "timeout") {
    return {"[后台任务超时终止]",
            "命令运行超过后台上限（6 小时）被强制终止，任务未完成。不要原样自动重跑同一条命令；先与用户确认是否需要分拆步"
            "骤或改用更稳妥的方式执行。",
            4000, 2000};
  }
  if (status == "cancelled") {
    return {"[后台任务已手动停止]",
            "命令被用户手动停止（用户在面板点了「停止」或发送了停止指令），任务未完成——这是用户主动干预，不是命令本身出"
            "错。不要继续等待它的结果，也不要自动重新执行同一条命令；若任务仍需推进，先询问用户希望如何调整或是否重新运"
            "行。",
            4000, 2000};
  }
  if (status == "worker_ended") {
    return {"[后台任务已随 worker 终止]",
            "执行它的 worker 进程结束了（被重启、关闭或随应用退出），命令及其子进程已被一并终止，任务未完成。不要原样自动重跑"
            "同一条命令；先与用户确认是否需要重新执行。",
            4000, 2000};
  }
  if (status == "failed") {
    return {"[后台任务失败]",
            "任务执行失败，未完成。请根据上面的输出判断失败原因；不要原样自动重跑同一条命令，先与用户确认如何处理。",
            16000, 6000};
  }
  return {"[后台任务完成]", "请基于上面的结果继续推进任务；若任务已全部完成，直接给出结论即可，不要重复执行该命令。",
          16000, 6000};
}

// Trailing white space removed; a text over `limit` bytes keeps its head and its tail (a quarter
// of the limit), so that both how a long job began and how it ended reach the model.
std::string output_part(std::string_view text, size_t limit) {
  std::string_view t = util::trim_end(text);
  if (t.empty()) return "(空)";
  if (t.size() <= limit) return std::string(t);
  const size_t tail_len = limit / 4;
  std::string out(util::cut_bytes(t, limit - tail_len));
  size_t from = t.size() - tail_len;
  while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
  out += kOmitted;
  out += t.substr(from);
  return out;
}

bool stop_flag_set(state::Ctx& ctx, const std::string& session_id) { return agent::interrupted(ctx.turns, session_id); }

bool busy(state::Ctx& ctx, const std::string& session_id) { return ctx.turns.busy(session_id); }

}  // namespace

std::string report_text(const JobDone& done) {
  const Wording w = wording(done.status);
  return fmt::format("{} 命令 `{}`（job {}）已结束，退出码 {}。{}\n--- stdout ---\n{}\n--- stderr ---\n{}", w.header,
                     util::cut_bytes_ellipsis(done.command, kQuotedCommand), done.job_id,
                     done.code ? std::to_string(*done.code) : std::string("?"), w.instruction,
                     output_part(done.out, w.out_limit), output_part(done.err, w.err_limit));
}

void push_system_user(state::Ctx& ctx, const std::string& session_id, const std::string& text) {
  {
    auto store = ctx.sessions.lock();
    if (session::Session* s = store->get_mut(session_id)) {
      s->messages.push_back(ai::ChatMessage::user(text));
      s->touch();
      if (s->messages.size() > kSessionMessages) {
        s->messages.erase(s->messages.begin(),
                          s->messages.begin() + static_cast<std::ptrdiff_t>(s->messages.size() - kSessionMessages));
      }
    }
  }
  session::persist(ctx);
  worker::emit_ui(ctx, "sessions-updated", nlohmann::json(session_id));
}

void resume(state::Ctx& ctx, const JobDone& done, std::stop_token stop) {
  const std::string& sid = done.session_id;
  if (stop_flag_set(ctx, sid)) return;
  if (ctx.sessions.lock()->get_mut(sid) == nullptr) return;
  const std::string report = report_text(done);
  if (busy(ctx, sid)) return push_system_user(ctx, sid, report);
  if (!util::sleep_for(stop, 500ms)) return;
  if (busy(ctx, sid)) return push_system_user(ctx, sid, report);

  FollowUp follow_up = ctx.shell_jobs.follow_up.get();
  if (!follow_up) return push_system_user(ctx, sid, report);
  Result<void> turn = follow_up(ctx, sid, report, stop);
  if (stop.stop_requested()) return;
  if (!turn) {
    // A turn that started meanwhile refused ours before appending anything: keep the report.
    if (turn.error().find(kBusyMark) != std::string::npos) return push_system_user(ctx, sid, report);
    util::log("follow-up turn for job {} ended with an error: {}", done.job_id, turn.error());
  }
  worker::emit_ui(ctx, "sessions-updated", nlohmann::json(sid));
}

void set_follow_up(state::Ctx& ctx, FollowUp fn) { ctx.shell_jobs.follow_up.set(std::move(fn)); }

void notify_session_result(state::Ctx& ctx, JobDone done) {
  if (auto channel = ctx.shell_jobs.reporter.get()) channel->send(std::move(done));
}

Notifier start_notifier(const std::shared_ptr<state::Ctx>& ctx) {
  auto channel = std::make_shared<util::Channel<JobDone>>();
  {
    auto cell = ctx->shell_jobs.reporter.lock();
    if (*cell) return Notifier();
    *cell = channel;
  }
  Notifier n;
  n.ctx_ = ctx;
  n.channel_ = channel;
  n.task_ = util::spawn("job-reporter", [weak = std::weak_ptr<state::Ctx>(ctx), channel](std::stop_token stop) {
    while (auto done = channel->recv(stop)) {
      auto ctx = weak.lock();
      if (!ctx) return;
      // One bad report must not end the reporter.
      try {
        resume(*ctx, *done, stop);
      } catch (const std::exception& e) {
        util::log("report of job {} failed: {}", done->job_id, e.what());
      } catch (...) {
        util::log("report of job {} failed", done->job_id);
      }
    }
  });
  return n;
}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    stop();
    ctx_ = std::move(other.ctx_);
    channel_ = std::move(other.channel_);
    task_ = std::move(other.task_);
  }
  return *this;
}

void Notifier::stop() {
  if (!channel_) return;
  if (auto ctx = ctx_.lock()) {
    auto cell = ctx->shell_jobs.reporter.lock();
    if (*cell == channel_) cell->reset();
  }
  channel_->close();
  task_.request_stop();
  task_.wait();
  channel_.reset();
}

}  // namespace shellbg
