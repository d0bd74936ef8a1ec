#include "commands/approvals.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "state/ctx.hpp"

namespace commands {

using Json = nlohmann::json;

Json get_tool_approval(state::Ctx& ctx) { return Json{{"mode", ctx.config.lock()->tool_approval}}; }

Result<Json> set_tool_approval(state::Ctx& ctx, const std::string& mode) {
  if (mode != "allow_all" && mode != "auto" && mode != "ask") return fail(std::string(kBadApprovalMode));
  // Mode and revision change together, so a reader sees both or neither; a change the file
  // cannot hold is refused whole, and the policy stays what memory and the file say.
  auto saved = ctx.change_config([&](config::Config& c) {
    c.tool_approval = mode;
    c.revision += 1;
  });
  if (!saved) return fail(std::move(saved.error()));
  audit::record(ctx, "local-app", "tool.approval_mode", mode, Json{{"mode", mode}}, true);
  return Json{{"mode", mode}};
}

Result<Json> tool_approve(state::Ctx& ctx, const std::string& id, bool allow) {
  return engine::approve(ctx, id, allow, "local-app");
}

}  // namespace commands
