#pragma once
// The tool approval policy and the wait for the user's decision, shared by the agent's tool
// calls, the MCP endpoint and the HTTP API's tool route.
//
// auto_pass decides from the configured mode and the tool name alone whether a call may run
// without asking. request_approval puts one call to the user: it enters a pending approval in
// the context (the window's or the worker's answer route removes it and sends yes/no on its
// channel), announces it to the front ends as "tool-approval", waits for the decision and
// audits every step. An answering side that drops an entry without sending closes its channel,
// which refuses the call. Both may be called from any thread; many approvals may wait at once.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace agent {

// True when a call of `name` may run without asking under the approval mode `mode`:
// "allow_all" passes everything; "auto" passes the read-only looking names (and a few of the
// agent's own bookkeeping tools); any other mode passes nothing. Pure.
bool auto_pass(std::string_view mode, std::string_view name);

// How long an approval waits and how often it looks at the session's stop flag meanwhile.
struct ApprovalWait {
  std::chrono::milliseconds limit{120'000};
  std::chrono::milliseconds poll{500};
};

// Asks the user to approve a call of `tool` with `params` on behalf of `actor` and waits for the
// answer. Success means approved; the error is the reason for the refusal: the user's no, the
// time-out, a closed answer channel, the session's stop flag (when `session_id` is given), the
// caller's `stop`, or — at once, without waiting — that no front end is there to answer. The
// pending entry is gone from the context when this returns, whatever the outcome.
Result<void> request_approval(state::Ctx& ctx, std::string_view actor, std::string_view tool,
                              const nlohmann::json& params, const std::optional<std::string>& session_id,
                              std::stop_token stop = {}, ApprovalWait wait = {});

}  // namespace agent
