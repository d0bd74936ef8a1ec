#pragma once
// The window's commands over the long-term memories, skills, goals and to-do items, and the
// autopilot switch. Thin: each checks what the store does not, calls the store operation (which
// trims, numbers and saves) and, after it succeeded, writes one audit record by "local-user".
// Lists answer the newest record first. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

inline constexpr std::string_view kEmptyMemoryContent = "记忆内容不能为空";
inline constexpr std::string_view kEmptySkill = "技能名称与说明不能为空";
inline constexpr std::string_view kNoMemoriesChosen = "未选择要删除的记忆";
inline constexpr std::string_view kNoSkillsChosen = "未选择要删除的技能";

Result<Json> add_memory(state::Ctx& ctx, std::string_view content);
Json list_memories(state::Ctx& ctx);
Result<Json> delete_memories(state::Ctx& ctx, const std::vector<std::string>& ids);
Result<Json> add_skill(state::Ctx& ctx, std::string_view name, std::string_view summary);
Json list_skills(state::Ctx& ctx);
Result<Json> delete_skills(state::Ctx& ctx, const std::vector<std::string>& ids);

Json list_goals(state::Ctx& ctx);
Result<Json> create_goal(state::Ctx& ctx, std::string_view title, std::string_view detail);
// {"removed": true}, also for an id that matches nothing.
Json remove_goal(state::Ctx& ctx, std::string_view id);
Result<Json> update_goal_status(state::Ctx& ctx, std::string_view id, std::string_view status);
Json list_todos(state::Ctx& ctx);
Result<Json> add_todo(state::Ctx& ctx, std::string_view content, const std::optional<std::string>& goal_id);
Json remove_todo(state::Ctx& ctx, std::string_view id);
Result<Json> update_todo_status(state::Ctx& ctx, std::string_view id, std::string_view status);

// Flips the context's autopilot switch, audits it and announces "autopilot-changed" with the new
// state. {"running"}.
Json toggle_autopilot(state::Ctx& ctx);

}  // namespace commands
