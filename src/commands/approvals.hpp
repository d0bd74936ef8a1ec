#pragma once
// The window's tool approval commands: the approval mode of the configuration and the user's
// answer to one pending approval, which the engine hands to the worker first. Any thread.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

inline constexpr std::string_view kBadApprovalMode = "无效的审批模式";

// {"mode": the stored approval mode}.
nlohmann::json get_tool_approval(state::Ctx& ctx);

// Stores "allow_all", "auto" or "ask" (exactly), raises the configuration's revision, saves and
// audits "tool.approval_mode"; anything else is kBadApprovalMode and changes nothing.
Result<nlohmann::json> set_tool_approval(state::Ctx& ctx, const std::string& mode);

// The user's answer to the pending approval `id`: {"allow", "id"}, or "审批请求不存在或已处理".
Result<nlohmann::json> tool_approve(state::Ctx& ctx, const std::string& id, bool allow);

}  // namespace commands
