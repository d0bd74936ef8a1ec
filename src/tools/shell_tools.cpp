#include "tools/shell_tools.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "registry/backends.hpp"
#include "registry/dispatch.hpp"
#include "registry/params.hpp"
#include "sandbox/sandbox.hpp"
#include "shellbg/jobs.hpp"
#include "shellbg/runner.hpp"
#include "state/ctx.hpp"
#include "worker/state.hpp"

namespace tools {

namespace {

using Json = nlohmann::json;

bool literal_true(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

const std::string* string_arg(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

int64_t tail_arg(const Json& params) {
  auto it = params.find("tail");
  if (it == params.end() || !it->is_number_integer()) return kDefaultTail;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kDefaultTail : static_cast<int64_t>(v);
  }
  return it->get<int64_t>();
}

// Holds a session's turn at waited runs for the length of one.
class WaitedRun {
 public:
  WaitedRun(state::Ctx& ctx, std::string key) : ctx_(ctx), key_(std::move(key)) {}
  bool enter(std::stop_token stop) { return held_ = ctx_.shell_jobs.waited_runs.enter(key_, stop); }
  ~WaitedRun() {
    if (held_) ctx_.shell_jobs.waited_runs.leave(key_);
  }
  WaitedRun(const WaitedRun&) = delete;
  WaitedRun& operator=(const WaitedRun&) = delete;

 private:
  state::Ctx& ctx_;
  std::string key_;
  bool held_ = false;
};

}  // namespace

Result<Json> shell_tool(state::Ctx& ctx, const Json& params, const std::optional<std::string>& session_id,
                        std::stop_token stop) {
  const std::string* command = string_arg(params, "command");
  if (command == nullptr) return fail("Missing parameter: command");
  std::optional<std::string> dir;
  if (const std::string* c = string_arg(params, "cwd")) dir = *c;
  const bool wait = literal_true(params, "wait");
  const bool background = !wait && literal_true(params, "background");

  auto cwd = sandbox::resolve_cwd(ctx, dir);
  if (!cwd) return fail(cwd.error());

  // Waited runs of one session go one after another; calls outside a session are not held.
  std::optional<WaitedRun> turn;
  if (wait && session_id) {
    turn.emplace(ctx, *session_id);
    if (!turn->enter(stop)) return fail(std::string(registry::kCallCancelled));
  }
  const std::string shell = ctx.config.with([](const config::Config& c) { return c.default_shell; });
  shellbg::CtxJobs jobs(ctx);
  // In a worker, what the command starts carries the worker's mark: the host ends it with the
  // worker, however the worker ends.
  const std::string* mark = ctx.worker.job_mark.get();
  return shellbg::run({.command = *command,
                       .cwd = std::move(*cwd),
                       .session_id = session_id,
                       .background = background,
                       .wait = wait,
                       .mark = mark ? *mark : std::string()},
                      shell, jobs, stop);
}

Json job_log(const std::string& job_id, const Json& detail, int64_t tail) {
  static const Json kNoLines = Json::array();
  auto logs_it = detail.find("logs");
  const Json& logs = logs_it != detail.end() && logs_it->is_array() ? *logs_it : kNoLines;
  const size_t total = logs.size();
  size_t from = 0;
  if (tail >= 1 && static_cast<uint64_t>(tail) < total) from = total - static_cast<size_t>(tail);

  const uint64_t elapsed = registry::params::count(detail, "elapsed_ms").value_or(0);
  std::string out = fmt::format("job_id: {}\ncommand: {}\n", job_id, registry::params::text_or(detail, "command", ""));
  if (auto cwd = detail.find("cwd"); cwd != detail.end() && cwd->is_string()) {
    out += fmt::format("cwd: {}\n", cwd->get_ref<const std::string&>());
  }
  out += fmt::format("elapsed: {:.1f}s\nlines_total: {}\n", static_cast<double>(elapsed) / 1000.0, total);
  for (int i = 0; i < 40; ++i) out += "─";
  out += "\n";
  for (size_t i = from; i < total; ++i) {
    const Json& line = logs[i];  // a record that is no object shows as an empty "out" line
    out += fmt::format("[{} {:.3f}s] {}\n", registry::params::text_or(line, "stream", "out"),
                       static_cast<double>(registry::params::count(line, "ts_ms").value_or(0)) / 1000.0,
                       registry::params::text_or(line, "text", ""));
  }
  if (from == total) out += "(no output yet)\n";
  return Json{{"elapsed_ms", elapsed}, {"job_id", job_id},       {"lines_shown", total - from},
              {"lines_total", total},  {"ok", true},             {"output", std::move(out)}};
}

Result<Json> shell_log_tool(state::Ctx& ctx, const Json& params) {
  const std::string* job_id = string_arg(params, "job_id");
  if (job_id == nullptr) return fail("Missing parameter: job_id");
  auto detail = shellbg::detail(ctx, *job_id);
  if (!detail) return fail("后台 shell job `{}` 不存在或已结束（日志已随最终结果注入会话）", *job_id);
  return job_log(*job_id, *detail, tail_arg(params));
}

void install_shell_tools(state::Ctx& ctx) {
  ctx.backends.set_builtin("shell", [](state::Ctx& c, const Json& params, const std::string&,
                                       const std::optional<std::string>& session_id, std::stop_token stop) {
    return shell_tool(c, params, session_id, std::move(stop));
  });
  ctx.backends.set_builtin("shell_log", [](state::Ctx& c, const Json& params, const std::string&,
                                           const std::optional<std::string>&, std::stop_token) {
    return shell_log_tool(c, params);
  });
}

}  // namespace tools
