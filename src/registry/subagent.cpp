#include "registry/subagent.hpp"

#include "agent/turn_table.hpp"
#include "state/ctx.hpp"
#include "util/time.hpp"
#include "worker/bridge.hpp"

namespace registry {

void register_sub_session(state::Ctx& ctx, std::string_view session_id) {
  ctx.subagents.sessions.lock()->emplace(session_id);
}

void unregister_sub_session(state::Ctx& ctx, std::string_view session_id) {
  auto s = ctx.subagents.sessions.lock();
  if (auto it = s->find(session_id); it != s->end()) s->erase(it);
}

bool is_sub_session(state::Ctx& ctx, std::string_view session_id) {
  return ctx.subagents.sessions.lock()->contains(session_id);
}

bool stop_subagent(state::Ctx& ctx, std::string_view session_id) { return agent::request_stop(ctx.turns, session_id); }

Json subagent_payload(std::string_view phase, std::string_view session_id, std::optional<std::string_view> parent,
                      std::string_view title, uint64_t depth, std::optional<Json> extra) {
  Json p = Json::object();
  p["phase"] = phase;
  p["session_id"] = session_id;
  p["parent"] = parent ? Json(*parent) : Json(nullptr);
  p["title"] = title;
  p["depth"] = depth;
  p["at"] = util::now_ts();
  if (extra && extra->is_object())
    for (auto it = extra->begin(); it != extra->end(); ++it) p[it.key()] = std::move(it.value());
  return p;
}

void emit_subagent(state::Ctx& ctx, std::string_view phase, std::string_view session_id,
                   std::optional<std::string_view> parent, std::string_view title, uint64_t depth,
                   std::optional<Json> extra) {
  worker::emit_ui(ctx, "subagent-lifecycle", subagent_payload(phase, session_id, parent, title, depth, std::move(extra)));
}

}  // namespace registry
