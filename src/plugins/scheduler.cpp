#include "plugins/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "plugins/schedule.hpp"
#include "plugins/table.hpp"
#include "script_runtime/script_runtime.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace plugins {

using util::json::Json;

namespace {

std::chrono::system_clock::time_point now_of(const SchedulerHooks& hooks) {
  return hooks.now ? hooks.now() : std::chrono::system_clock::now();
}

struct Outcome {
  bool ok = false;
  std::string out;
  std::string err;
};

// Runs the code on the blocking pool and waits for it at most `wait`; a run that is given up is
// stopped (its process group ended).
Outcome await_run(const std::shared_ptr<state::Ctx>& ctx, const SchedulerHooks& hooks, const std::string& runtime,
                  const std::string& code, std::chrono::seconds limit) {
  auto run = hooks.run ? hooks.run : run_job;
  auto job = util::Pool::global().start([ctx, run, runtime, code, limit](std::stop_token stop) {
    return run(*ctx, runtime, code, limit, stop);
  });
  if (!job.wait_ended(util::Deadline(hooks.job_wait))) {
    job.give_up();
    return {false, {}, fmt::format("job timed out ({}s)", hooks.job_wait.count())};
  }
  try {
    auto r = job.take();
    if (!r) return {false, {}, std::move(r.error())};
    return {true, util::json::dump(*r, 2), {}};
  } catch (const std::exception& e) {
    return {false, {}, fmt::format("task failed: {}", e.what())};
  } catch (...) {
    return {false, {}, "task failed: unknown error"};
  }
}

void run_one(const std::shared_ptr<state::Ctx>& ctx, const SchedulerHooks& hooks, const std::string& plugin_id,
             const PluginJob& job) {
  const std::string key = plugin_id + "/" + job.name;
  auto code = resolve_code(plugins_dir(ctx->data_dir) / plugin_id, job.file, job.code);
  if (!code) {
    audit::record(*ctx, "host", "plugin.job", key, Json{{"error", "no code"}}, false);
    return;
  }
  std::string runtime(util::trim(job.runtime));
  if (runtime.empty()) runtime = "py";
  const uint32_t secs = ctx->config.with([](const config::Config& c) { return c.tool_timeout_secs; });
  const std::chrono::seconds limit(std::clamp<uint32_t>(secs, 1, 600));

  Outcome o = await_run(ctx, hooks, runtime, *code, limit);
  audit::record(*ctx, "host", "plugin.job", key, Json{{"ok", o.ok}, {"runtime", runtime}}, o.ok);
  if (!job.session || util::trim(*job.session).empty()) return;
  // A failure is told as one: the reporter's "timeout" would speak of the six-hour limit.
  shellbg::notify_session_result(*ctx, shellbg::JobDone{*job.session,
                                                        fmt::format("plugin:{}/{}", plugin_id, job.name),
                                                        fmt::format("定时任务 {}（插件 {}）", job.name, plugin_id),
                                                        std::move(o.out),
                                                        std::move(o.err),
                                                        o.ok ? "done" : "failed",
                                                        o.ok ? 0 : 1});
}

}  // namespace

Result<Json> run_job(state::Ctx& ctx, const std::string& runtime, const std::string& code, std::chrono::seconds limit,
                     std::stop_token stop) {
  return script_runtime::run(ctx, runtime, code, Json::object(), limit, std::move(stop));
}

size_t run_due_jobs(const std::shared_ptr<state::Ctx>& ctx, const SchedulerHooks& hooks) {
  const auto list = ctx->plugins.list.get();
  if (list.empty()) return 0;
  const auto disabled = ctx->config.with([](const config::Config& c) { return c.disabled_plugins; });
  auto state = load_job_state(ctx->data_dir);
  const auto now = now_of(hooks);
  const std::string stamp = util::format_local(now);

  std::vector<std::pair<std::string, PluginJob>> due;  // plug-in id, job
  for (const auto& p : list) {
    if (is_disabled(disabled, p.id)) continue;
    for (const auto& job : p.jobs) {
      const std::string key = p.id + "/" + job.name;
      const auto schedule = parse_schedule(job.schedule);
      if (!schedule) continue;
      const auto it = state.find(key);
      if (!is_due(*schedule, it == state.end() ? std::nullopt : std::optional(it->second), now)) continue;
      // A run still going keeps its start: the next one waits for it to end.
      const bool fresh = ctx->plugins.running.with([&](std::set<std::string>& r) { return r.insert(key).second; });
      if (!fresh) continue;
      state[key] = stamp;
      due.emplace_back(p.id, job);
    }
  }
  if (due.empty()) return 0;
  save_job_state(ctx->data_dir, state);

  for (auto& [plugin_id, job] : due) {
    const std::string key = plugin_id + "/" + job.name;
    auto body = [ctx, hooks, plugin_id, job, key] {
      struct Done {
        state::Ctx& ctx;
        const std::string& key;
        ~Done() { ctx.plugins.running.with([&](std::set<std::string>& r) { r.erase(key); }); }
      } done{*ctx, key};
      run_one(ctx, hooks, plugin_id, job);
    };
    try {
      (void)util::spawn("plugin-job", std::move(body));
    } catch (const std::system_error& e) {
      ctx->plugins.running.with([&](std::set<std::string>& r) { r.erase(key); });
      audit::record(*ctx, "host", "plugin.job", key, Json{{"error", fmt::format("task failed: {}", e.what())}}, false);
    }
  }
  return due.size();
}

void scheduler(std::shared_ptr<state::Ctx> ctx, std::stop_token stop, SchedulerHooks hooks) {
  for (;;) {
    const bool slept = hooks.sleep ? hooks.sleep(stop, kTick) : util::sleep_for(stop, kTick);
    if (!slept || stop.stop_requested()) return;
    run_due_jobs(ctx, hooks);
  }
}

}  // namespace plugins
