#include "commands/tools.hpp"

#include <algorithm>
#include <future>
#include <variant>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "registry/backends.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "script_runtime/script_runtime.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr std::string_view kToolActor = "local-user";

Json tool_record_answer(const registry::ToolDef& t) { return Json{{"tool", util::json::to_value(t)}}; }

}  // namespace

Json free_form_schema() {
  return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", true}};
}

Json list_tools(state::Ctx& ctx) {
  // One lock at a time: the configuration, then the list.
  const config::Config cfg = ctx.config.get();
  const std::vector<registry::ToolDef> tools = ctx.tools.get();
  Json list = Json::array();
  for (const auto& t : tools) {
    Json e = util::json::to_value(t);
    e["gate_enabled"] = cfg.tool_gate(t.name);
    list.push_back(std::move(e));
  }
  return Json{{"tools", std::move(list)}};
}

Result<Json> remove_tool(state::Ctx& ctx, std::string_view id) {
  // The name is looked up first: once removed the tool has none to audit.
  std::string name = ctx.tools.with([&](const std::vector<registry::ToolDef>& list) {
    auto it = std::ranges::find_if(list, [&](const registry::ToolDef& t) { return t.id == id; });
    return it == list.end() ? std::string() : it->name;
  });
  auto removed = registry::remove(ctx, id);
  if (!removed) return fail(std::move(removed.error()));
  audit::record(ctx, kToolActor, "tool.remove", name, Json::object(), true);
  return Json{{"removed", *removed}};
}

Result<Json> set_tool_enabled(state::Ctx& ctx, std::string_view id, bool enabled) {
  auto set = registry::set_enabled(ctx, id, enabled);
  if (!set) return fail(std::move(set.error()));
  return Json{{"id", std::string(id)}, {"enabled", *set}};
}

Result<Json> register_script_tool(state::Ctx& ctx, std::string_view name, std::string_view description,
                                  std::string_view runtime, std::string_view code) {
  if (util::trim(code).empty()) return fail("脚本代码不能为空");
  if (!runtime::get(ctx.runtimes, runtime)) return fail("解释器 `{}` 未注册", runtime);
  auto tool = registry::register_opts(ctx, name, description, free_form_schema(),
                                      registry::kind::Interpreter{std::string(runtime), std::string(code)}, kToolActor,
                                      false);
  if (!tool) return fail(std::move(tool.error()));
  audit::record(ctx, kToolActor, "tool.register", tool->name, Json{{"runtime", std::string(runtime)}}, true);
  return tool_record_answer(*tool);
}

Result<Json> register_tool(state::Ctx& ctx, std::string_view name, std::string_view description,
                           std::string_view url) {
  const std::string_view trimmed = util::trim(url);
  if (trimmed.empty()) return fail("回调 URL 不能为空");
  auto tool = registry::register_opts(ctx, name, description, free_form_schema(),
                                      registry::kind::Remote{std::string(trimmed)}, kToolActor, false);
  if (!tool) return fail(std::move(tool.error()));
  audit::record(ctx, kToolActor, "tool.register", tool->name, Json{{"url", std::string(url)}}, true);
  return tool_record_answer(*tool);
}

Result<Json> invoke_tool(state::Ctx& ctx, std::string_view id, Json params, std::stop_token stop) {
  return registry::invoke(ctx, id, std::move(params), kToolActor, std::nullopt, std::move(stop));
}

std::chrono::seconds script_limit(uint32_t secs) {
  return std::chrono::seconds(std::clamp<uint32_t>(secs, 1, 600));
}

std::chrono::seconds script_wait(std::chrono::seconds limit) { return limit + std::chrono::seconds(5); }

Result<Json> run_script(state::Ctx& ctx, std::string_view runtime, std::string_view code, const Json& params,
                        std::stop_token stop, const ScriptRunSeams& seams) {
  const auto limit = script_limit(ctx.config.lock()->tool_timeout_secs);
  const auto wait = script_wait(limit);
  auto run = seams.run;
  if (!run)
    run = [](state::Ctx& c, std::string_view rt, std::string_view src, const Json& p, std::chrono::seconds l,
             std::stop_token st) { return script_runtime::run(c, rt, src, p, l, st); };

  struct Died {
    std::string why;
  };
  using Done = std::variant<Result<Json>, Died>;
  std::shared_ptr<util::Pool> keep = ctx.backends.blocking_pool();
  util::Pool& pool = keep ? *keep : util::Pool::global();
  // The job holds the context: it may still be ending after this call has returned.
  auto job = pool.start([keep_ctx = ctx.shared_from_this(), run, rt = std::string(runtime), src = std::string(code),
                         params, limit](std::stop_token st) -> Done {
    try {
      return run(*keep_ctx, rt, src, params, limit, st);
    } catch (const std::exception& e) {
      return Died{e.what()};
    } catch (...) {
      return Died{"unknown exception"};
    }
  });

  const auto audit_run = [&](bool ok) {
    audit::record(ctx, kToolActor, "script.run", runtime, Json{{"ok", ok}}, ok);
  };
  // The wait counts from the start of the run, so that a busy pool cannot time it out unstarted.
  if (!job.wait_started(stop)) {
    job.give_up();
    return fail("脚本任务失败: {}", stop.stop_requested() ? "the run was cancelled" : "the run never started");
  }
  const util::Deadline deadline = seams.deadline ? seams.deadline(wait) : util::Deadline::at(*job.started_at() + wait);
  if (!job.wait_ended(deadline, stop)) {
    // Ended rather than left running: the runner would have killed it at its limit already.
    job.give_up();
    if (stop.stop_requested()) return fail("脚本任务失败: the run was cancelled");
    audit_run(false);
    return fail("脚本执行超时（{} 秒）", limit.count());
  }
  Done done;
  try {
    done = job.take();
  } catch (const std::future_error&) {
    return fail("脚本任务失败: the run ended without a result");
  }
  if (auto* died = std::get_if<Died>(&done)) return fail("脚本任务失败: {}", died->why);
  auto& result = std::get<Result<Json>>(done);
  audit_run(result.has_value());
  return std::move(result);
}

}  // namespace commands
