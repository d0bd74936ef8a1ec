#include "commands/subagents.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "registry/dispatch.hpp"
#include "registry/subagent.hpp"
#include "registry/subagent_table.hpp"
#include "state/ctx.hpp"
#include "tools/sub_agent.hpp"
#include "util/utf8.hpp"
#include "worker/host.hpp"

namespace commands {

using Json = nlohmann::json;

Result<Json> subagent_spawn(state::Ctx& ctx, const std::string& task, const std::optional<std::string>& title,
                            const std::optional<std::string>& session_id, std::stop_token stop) {
  const std::string_view trimmed = util::trim(task);
  if (trimmed.empty()) return fail(std::string(kEmptyTask));
  // An early answer before any session is made; the tool takes its slot with the same limit.
  const uint64_t limit = tools::sub_agent_limit(ctx.config.lock()->subagent_max);
  const uint64_t running = tools::sub_agents_running(ctx);
  if (running >= limit)
    return fail("已有 {} 个子代理在跑（并行上限 {}，可在设置里调整），等有位置再派生", running, limit);

  Json params{{"task", std::string(trimmed)}};
  if (title && !util::trim(*title).empty()) params["title"] = std::string(util::trim(*title));
  std::optional<std::string> caller;
  if (session_id && !util::trim(*session_id).empty()) caller = std::string(util::trim(*session_id));
  return registry::invoke(ctx, "builtin.sub_agent", std::move(params), "host", std::move(caller), std::move(stop));
}

Json stop_subagent(state::Ctx& ctx, const std::string& session_id) {
  bool stopped = registry::stop_subagent(ctx, session_id);
  // The model's sub-agents run where its turns run: in the worker.
  if (!stopped && worker::active(ctx)) {
    if (auto r = worker::post_worker(ctx, "/w/interrupt", Json{{"session_id", session_id}}); r && r->is_object()) {
      auto it = r->find("interrupted");
      stopped = it != r->end() && it->is_boolean() && it->get<bool>();
    }
  }
  if (stopped) audit::record(ctx, "local-user", "subagent.stop", session_id, Json::object(), true);
  return Json{{"session_id", session_id}, {"stopped", stopped}};
}

}  // namespace commands
