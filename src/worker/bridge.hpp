#pragma once
// What code that may run inside the worker process needs of the worker: the event path to the
// front ends. Events go to the context's event bus; the front ends of the main process and, in
// the worker, the forwarder to the host subscribe there. Until something subscribes, events are
// dropped.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace state {
class Ctx;
}

namespace worker {

// The event by which a tool call asks the user for a decision.
inline constexpr const char* kApprovalEvent = "tool-approval";

// Sends one event {name, payload} to the front ends.
void emit_ui(state::Ctx& ctx, const std::string& name, const nlohmann::json& payload);

// Whether something would see (and could answer) an approval request; callers that would wait
// for an answer refuse at once without one.
bool has_approver(state::Ctx& ctx);

}  // namespace worker
