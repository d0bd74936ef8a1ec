// The plan tools: "plan", "plan_update" and "todo_write" on the goal store.
#include <fmt/format.h>

#include <algorithm>

#include "goal/goal.hpp"
#include "registry/builtin_handlers.hpp"
#include "registry/params.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"

namespace registry::handlers {

namespace p = registry::params;

namespace {

// The failure of a goal status refused after the call's to-do changes were made: those changes
// stay saved, so the answer names them beside the refusal.
std::string refused_after_todos(const std::string& refusal, const std::string& goal_id, const Json& entries) {
  std::string saved, refused;
  for (const Json& e : entries) {
    const std::string id = p::text_or(e, "id");
    if (e.contains("error")) {
      refused += fmt::format("{}{} ({})", refused.empty() ? "" : ", ", id, p::text_or(e, "error"));
    } else {
      saved += fmt::format("{}{} → {}", saved.empty() ? "" : ", ", id, p::text_or(e, "status"));
    }
  }
  if (saved.empty() && refused.empty()) return refusal;
  std::string out = fmt::format("{} (goal {} not changed", refusal, goal_id);
  if (!saved.empty()) out += fmt::format("; to-do changes saved: {}", saved);
  if (!refused.empty()) out += fmt::format("; to-do changes refused: {}", refused);
  return out + ")";
}

}  // namespace

Result<Json> plan(state::Ctx& ctx, const Json& params, const std::string& invoked_by,
                  const std::optional<std::string>& session_id, std::stop_token) {
  const std::string* title = p::text(params, "goal");
  if (!title) return fail("Missing parameter: goal");
  std::vector<std::string> steps;
  if (const Json* arr = p::array(params, "steps"))
    for (const Json& s : *arr)
      if (s.is_string()) steps.push_back(s.get<std::string>());
  auto g = goal::create_goal(ctx.goal_store, *title, "", invoked_by, session_id);
  if (!g) return fail(g.error());
  size_t added = 0;
  for (const auto& step : steps)
    if (goal::add_todo(ctx.goal_store, g->id, step, invoked_by, session_id)) ++added;
  return Json{{"goal", g->title}, {"goal_id", g->id}, {"todos", added}};
}

Result<Json> plan_update(state::Ctx& ctx, const Json& params, const std::string&, const std::optional<std::string>&,
                         std::stop_token) {
  const std::string* goal_id = p::text(params, "goal_id");
  if (!goal_id) return fail("Missing parameter: goal_id");
  const std::string* goal_status = p::text(params, "goal_status");
  // A status the store would refuse whatever the to-dos hold (an unknown word, an unknown goal)
  // is refused before any to-do changes.
  if (goal_status) {
    const bool known = ctx.goals.with([&](const std::vector<goal::Goal>& gs) {
      return std::any_of(gs.begin(), gs.end(), [&](const goal::Goal& g) { return g.id == *goal_id; });
    });
    if (!goal::normalize_goal_status(*goal_status) || !known) {
      auto r = goal::update_goal_status(ctx.goal_store, *goal_id, *goal_status);
      if (!r) return fail(r.error());
    }
  }
  // To-dos first, so that one call can complete the last open items and mark the goal achieved.
  Json entries = Json::array();
  if (const Json* todos = p::array(params, "todos")) {
    for (const Json& e : *todos) {
      if (!e.is_object() || !e.contains("status")) continue;
      const std::string id = p::text_or(e, "id");
      const std::string status = p::text_or(e, "status");
      if (id.empty() || status.empty()) continue;
      auto t = goal::update_todo_status(ctx.goal_store, id, status);
      if (t)
        entries.push_back(Json{{"content", t->content}, {"id", t->id}, {"status", t->status}});
      else
        entries.push_back(Json{{"error", t.error()}, {"id", id}});
    }
  }
  Json changed = nullptr;
  if (goal_status) {
    auto g = goal::update_goal_status(ctx.goal_store, *goal_id, *goal_status);
    if (!g) return fail(refused_after_todos(g.error(), *goal_id, entries));
    changed = Json{{"id", g->id}, {"status", g->status}, {"title", g->title}};
  }
  const size_t n = entries.size();
  return Json{{"goal", std::move(changed)}, {"todos", std::move(entries)}, {"todos_updated", n}};
}

Result<Json> todo_write(state::Ctx& ctx, const Json& params, const std::string& invoked_by,
                        const std::optional<std::string>& session_id, std::stop_token) {
  std::optional<std::string> goal_id;
  if (const std::string* g = p::text(params, "goal_id")) goal_id = *g;
  const Json* items = p::array(params, "items");
  const size_t n = goal::rewrite_todos(ctx.goal_store, goal_id, items ? *items : Json::array(), invoked_by, session_id);
  return Json{{"written", n}};
}

}  // namespace registry::handlers
