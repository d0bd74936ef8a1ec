#pragma once
// The tool approval policy and the wait for the user's decision, shared by the agent's tool
// calls, the MCP endpoint and the HTTP API's tool route.
//
// auto_pass decides from the configured mode and the tool the call resolved to whether it may
// run without asking. request_approval puts one call to the user: it enters a pending approval
// in the context, announces it to the front ends as "tool-approval", waits for the decision and
// audits every step. answer_approval (behind the window's command, the worker's route and the
// HTTP API) takes an entry out and answers it. Ids are "ap-" and 32 random hex digits, so an
// answer can never reach a request of another process or a later one. All may be called from
// any thread; many approvals may wait at once.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}
namespace registry {
struct ToolDef;
}

namespace agent {

// The refusal of an answer whose request is gone (answered, timed out, withdrawn) or never was.
inline constexpr std::string_view kNoSuchApproval = "审批请求不存在或已处理";

// How the policy knows the turn's own tools, which are not in the registry.
inline constexpr std::string_view kTurnToolPrefix = "turn.";

// The id by which the policy judges a registry tool: its id when it is of the built-in kind, ""
// for every other tool (user code, remote, MCP and plug-in tools never pass unasked).
std::string policy_id(const registry::ToolDef& tool);

// True when a call may run without asking under the approval mode `mode`. "allow_all" passes
// everything; "auto" passes only a fixed set of read-only tools, by `id` (see policy_id; the
// turn's memory lookup is "turn.memory"): reading files and job logs, the memory lookup and the
// skill search (the "skill" tool unless its "action" is "save"); any other mode passes nothing.
bool auto_pass(std::string_view mode, std::string_view id, const nlohmann::json& params);

// How long an approval waits, how often it looks at the session's stop flag meanwhile, and the
// clock it reads (tests move it on).
struct ApprovalWait {
  std::chrono::milliseconds limit{120'000};
  std::chrono::milliseconds poll{500};
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

// Asks the user to approve a call of `tool` with `params` on behalf of `actor` and waits for the
// answer. Success means approved; the error is the reason for the refusal: the user's no, the
// time-out, a closed answer channel, the session's stop flag (when `session_id` is given), the
// caller's `stop` (the call was abandoned), or, at once and without waiting, that no front end
// is there to answer. In the terminal mode (Ctx::auto_approve_all) it approves at once. The
// pending entry is gone from the context when this returns, whatever the outcome, and the end
// is audited with who answered.
Result<void> request_approval(state::Ctx& ctx, std::string_view actor, std::string_view tool,
                              const nlohmann::json& params, const std::optional<std::string>& session_id,
                              std::stop_token stop = {}, const ApprovalWait& wait = {});

// Answers the pending approval `id` on behalf of `by` (the answering side's audit actor): takes
// it out of the table and hands the decision to the waiting call. kNoSuchApproval when no such
// request waits any more.
Result<void> answer_approval(state::Ctx& ctx, std::string_view id, bool allow, std::string_view by);

// The pending approvals as the listing routes show them: [{"age_secs", "id", "params", "tool"}],
// oldest first.
nlohmann::json list_approvals(state::Ctx& ctx);

}  // namespace agent
