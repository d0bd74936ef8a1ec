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

// Sends one event {name, payload} to the front ends. In the worker it also stamps the time of
// the last event, which the host's hang detection reads. Never blocks on the network.
void emit_ui(state::Ctx& ctx, const std::string& name, const nlohmann::json& payload);

// Worker only: puts {name, payload} straight on the queue to the host, without the bus and
// without stamping (the usage report of a model call). Dropped when no queue is installed.
void queue_for_host(state::Ctx& ctx, const std::string& name, const nlohmann::json& payload);

// Whether something would see (and could answer) an approval request; callers that would wait
// for an answer refuse at once without one.
bool has_approver(state::Ctx& ctx);

// Whether this process is a worker.
bool in_worker(const state::Ctx& ctx);

}  // namespace worker
