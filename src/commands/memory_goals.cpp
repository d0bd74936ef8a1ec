#include "commands/memory_goals.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "events/bus.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr std::string_view kUser = "local-user";

void audit_ok(state::Ctx& ctx, std::string_view action, std::string_view target, Json detail = Json::object()) {
  audit::record(ctx, kUser, action, target, std::move(detail), true);
}

// The whole list, newest first (records are appended).
template <class T>
Json newest_first(state::JsonFile<std::vector<T>>& file) {
  const std::vector<T> copy = file.get();
  Json out = Json::array();
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) out.push_back(util::json::to_value(*it));
  return out;
}

}  // namespace

Result<Json> add_memory(state::Ctx& ctx, std::string_view content) {
  if (util::trim(content).empty()) return fail(std::string(kEmptyMemoryContent));
  auto m = memory::add_memory(ctx.memory_store, content, "raw", "user");
  if (!m) return std::unexpected(std::move(m.error()));
  audit_ok(ctx, "memory.add", "memories");
  return Json{{"memory", util::json::to_value(*m)}};
}

// The lists follow what other processes (the worker's agent above all) wrote to the files.
Json list_memories(state::Ctx& ctx) {
  ctx.memory_store.refresh();
  return Json{{"memories", newest_first(ctx.memories)}};
}

Result<Json> delete_memories(state::Ctx& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return fail(std::string(kNoMemoriesChosen));
  const uint64_t n = memory::delete_memories(ctx.memory_store, ids);
  audit_ok(ctx, "memory.delete", "memories", Json{{"count", n}});
  return Json{{"removed", n}};
}

Result<Json> add_skill(state::Ctx& ctx, std::string_view name, std::string_view summary) {
  if (util::trim(name).empty() || util::trim(summary).empty()) return fail(std::string(kEmptySkill));
  auto s = memory::add_skill(ctx.memory_store, name, summary, "user");
  audit_ok(ctx, "skill.add", name);
  return Json{{"skill", util::json::to_value(s)}};
}

Json list_skills(state::Ctx& ctx) {
  ctx.memory_store.refresh();
  return Json{{"skills", newest_first(ctx.skills)}};
}

Result<Json> delete_skills(state::Ctx& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return fail(std::string(kNoSkillsChosen));
  const uint64_t n = memory::delete_skills(ctx.memory_store, ids);
  audit_ok(ctx, "skill.delete", "skills", Json{{"count", n}});
  return Json{{"removed", n}};
}

Json list_goals(state::Ctx& ctx) {
  goal::refresh_from_disk(ctx.goal_store);  // the worker's goals too
  return Json{{"goals", newest_first(ctx.goals)}};
}

Result<Json> create_goal(state::Ctx& ctx, std::string_view title, std::string_view detail) {
  auto g = goal::create_goal(ctx.goal_store, title, detail, "user", std::nullopt);
  if (!g) return std::unexpected(std::move(g.error()));
  audit_ok(ctx, "goal.create", g->title);
  return Json{{"goal", util::json::to_value(*g)}};
}

Json remove_goal(state::Ctx& ctx, std::string_view id) {
  goal::remove_goal(ctx.goal_store, id);
  audit_ok(ctx, "goal.remove", "goal");
  return Json{{"removed", true}};
}

Result<Json> update_goal_status(state::Ctx& ctx, std::string_view id, std::string_view status) {
  auto g = goal::update_goal_status(ctx.goal_store, id, status);
  if (!g) return std::unexpected(std::move(g.error()));
  audit_ok(ctx, "goal.update", g->title, Json{{"status", std::string(status)}});
  return Json{{"goal", util::json::to_value(*g)}};
}

Json list_todos(state::Ctx& ctx) {
  goal::refresh_from_disk(ctx.goal_store);
  return Json{{"todos", newest_first(ctx.todos)}};
}

Result<Json> add_todo(state::Ctx& ctx, std::string_view content, const std::optional<std::string>& goal_id) {
  auto t = goal::add_todo(ctx.goal_store, goal_id, content, "user", std::nullopt);
  if (!t) return std::unexpected(std::move(t.error()));
  audit_ok(ctx, "todo.add", t->content);
  return Json{{"todo", util::json::to_value(*t)}};
}

Json remove_todo(state::Ctx& ctx, std::string_view id) {
  goal::remove_todo(ctx.goal_store, id);
  audit_ok(ctx, "todo.remove", "todo");
  return Json{{"removed", true}};
}

Result<Json> update_todo_status(state::Ctx& ctx, std::string_view id, std::string_view status) {
  auto t = goal::update_todo_status(ctx.goal_store, id, status);
  if (!t) return std::unexpected(std::move(t.error()));
  audit_ok(ctx, "todo.update", t->content, Json{{"status", std::string(status)}});
  return Json{{"todo", util::json::to_value(*t)}};
}

Json toggle_autopilot(state::Ctx& ctx) {
  // One atomic flip: two toggles at once still end where they started.
  bool was = ctx.autopilot_on.load();
  while (!ctx.autopilot_on.compare_exchange_weak(was, !was)) {
  }
  const bool on = !was;
  audit_ok(ctx, "autopilot.toggle", on ? "play" : "pause");
  ctx.events.emit("autopilot-changed", Json(on));
  return Json{{"running", on}};
}

}  // namespace commands
