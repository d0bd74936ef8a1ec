#include "audit/audit.hpp"

#include "state/ctx.hpp"

namespace audit {

void record(state::Ctx& ctx, std::string_view actor, std::string_view action, std::string_view target,
            util::json::Json detail, bool ok) {
  ctx.audit.record(actor, action, target, std::move(detail), ok);
}

void persist(state::Ctx& ctx) { ctx.audit.persist(); }

void clear(state::Ctx& ctx) { ctx.audit.clear(); }

bool remove(state::Ctx& ctx, std::string_view id) { return ctx.audit.remove(id); }

}  // namespace audit
