#pragma once
// One tool call that the model made, from the name and parameters it gave to the JSON value or
// error text that goes back to it. In order: the name is trimmed; it is resolved (the turn's own
// tools by exact name, registry tools by name with ASCII letter case ignored, paused ones
// included); a built-in tool whose settings switch is off is refused with the switch's text; the
// approval policy decides, asking the user where it says so; then the turn's own handler, the
// registry's dispatcher (as "ai-self") or, for a name no tool bears, the unknown-tool object.
//
// Blocking: call it on a thread of its own (the tool round does). Any number may run at once;
// no lock is held across a wait. A triggered `stop` ends the approval wait and the registry call
// at their next wait with "Tool call cancelled"; work already started elsewhere (a script on the
// blocking pool) runs on to its own limit.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/approval.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace agent {

using util::json::Json;

// What one call may be given besides its name and parameters.
struct CallOptions {
  std::stop_token stop;
  ApprovalWait approval;
};

// A call's result, with what it resolved to.
struct CallOutcome {
  Result<Json> result;
  // The registry tool that the name resolved to ("" for the turn's own tools and unknown names)
  // and whether it is of the built-in kind (only those may name image files in their results).
  std::string tool_id;
  bool builtin = false;
};

// Runs one call; never fails in any other way than with the result's error text.
CallOutcome run_tool_call(const std::shared_ptr<state::Ctx>& ctx, const std::optional<std::string>& session_id,
                          std::string_view name, const Json& params, const CallOptions& options = {});

// The result alone.
Result<Json> execute_tool_call(const std::shared_ptr<state::Ctx>& ctx, const std::optional<std::string>& session_id,
                               std::string_view name, const Json& params, const CallOptions& options = {});

// {"error": "Unknown tool '{name}'. Available: {enabled tool names}", "hint": ...}.
Json unknown_tool_object(state::Ctx& ctx, std::string_view name);

// The refusal of a built-in tool whose settings switch is off ("screen", "mouse", "keyboard",
// "draw_diagram", "view_image"); none for every other name.
std::optional<std::string_view> switch_refusal(std::string_view builtin_name);

}  // namespace agent
