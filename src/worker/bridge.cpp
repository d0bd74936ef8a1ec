#include "worker/bridge.hpp"

#include <chrono>

#include "events/bus.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "worker/state.hpp"

namespace worker {

bool in_worker(const state::Ctx& ctx) { return ctx.role.load() == state::Role::Worker; }

void emit_ui(state::Ctx& ctx, const std::string& name, const nlohmann::json& payload) {
  // In the worker the forwarder to the host subscribes to the bus; every event counts as a
  // sign of life of the turn that raised it, delivered or not.
  if (in_worker(ctx)) ctx.worker.last_emit.set(std::chrono::steady_clock::now());
  ctx.events.emit(name, payload);
}

void queue_for_host(state::Ctx& ctx, const std::string& name, const nlohmann::json& payload) {
  if (const auto* q = ctx.worker.queue.get()) (void)(*q)->send(Event{name, util::json::dump(payload)});
}

bool has_approver(state::Ctx& ctx) { return ctx.events.has_subscriber(kApprovalEvent); }

}  // namespace worker
