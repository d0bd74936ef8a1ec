#include "worker/bridge.hpp"

#include "events/bus.hpp"
#include "state/ctx.hpp"

namespace worker {

void emit_ui(state::Ctx& ctx, const std::string& name, const nlohmann::json& payload) {
  ctx.events.emit(name, payload);
}

bool has_approver(state::Ctx& ctx) { return ctx.events.has_subscriber(kApprovalEvent); }

}  // namespace worker
