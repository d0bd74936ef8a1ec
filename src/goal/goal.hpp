#pragma once
// Operations on the goals and to-do items of a process (the store of its context). Every change writes both files before it
// returns. Lock order: the goal list's lock may be held while the to-do list's is taken, never
// the other way round. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goal/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace goal {

struct Store;

// The next id of a list: the largest id that reads as an unsigned 64-bit decimal ("+" allowed,
// leading zeros allowed) plus one; "1" when none reads so.
std::string next_short_id(const std::vector<std::string>& ids);

// The current local time "%Y-%m-%d %H:%M:%S".
std::string now();

// The canonical goal status of a word (trimmed, Unicode lower-cased): "active", "achieved",
// "abandoned", or none.
std::optional<std::string> normalize_goal_status(std::string_view word);
// The same for to-do items: "pending", "in_progress", "completed", or none.
std::optional<std::string> normalize_todo_status(std::string_view word);

Result<Goal> create_goal(Store& store, std::string_view title, std::string_view detail, std::string_view source,
                         const std::optional<std::string>& session_id);
Result<Todo> add_todo(Store& store, const std::optional<std::string>& goal_id, std::string_view content,
                      std::string_view source, const std::optional<std::string>& session_id);
// Removes the goal and its items; succeeds also when nothing matched.
void remove_goal(Store& store, std::string_view id);
void remove_todo(Store& store, std::string_view id);
// Replaces the items of one goal by items built from `items` (strings or {"content","status"}
// objects); items with blank content are skipped, unknown status words become "pending". Without
// a goal id it replaces the goal-less items of `session_id` only (those without a session when it
// is none), so one session's list never wipes another's. The goal is not checked. The number added.
size_t rewrite_todos(Store& store, const std::optional<std::string>& goal_id, const util::json::Json& items,
                     std::string_view source, const std::optional<std::string>& session_id);
// Refuses "achieved" while the goal has items whose status is not exactly "completed".
Result<Goal> update_goal_status(Store& store, std::string_view id, std::string_view status);
Result<Todo> update_todo_status(Store& store, std::string_view id, std::string_view status);

// Merges in what other processes wrote to both files; a file that does not read leaves its list
// as it is. Writes nothing.
void refresh_from_disk(Store& store);
// Writes "goals.json", then "todos.json".
void persist(Store& store);

// Error texts.
inline constexpr std::string_view kEmptyTitle = "目标标题不能为空";
inline constexpr std::string_view kEmptyContent = "待办内容不能为空";
inline constexpr std::string_view kNoSuchGoalForTodo = "关联目标不存在";
inline constexpr std::string_view kBadGoalStatus =
    "状态必须是 active / achieved / abandoned（也接受：进行中/已完成/放弃 等同义词）";
inline constexpr std::string_view kUnfinishedTodos =
    "目标 {} 下还有 {} 条未完成待办，不能标记 achieved；请先逐条完成并标记待办（或把目标改为 abandoned 放弃）";
inline constexpr std::string_view kNoSuchGoal = "目标不存在";
inline constexpr std::string_view kBadTodoStatus =
    "状态必须是 pending / in_progress / completed（也接受：todo/done/进行中/已完成 等同义词）";
inline constexpr std::string_view kNoSuchTodo = "待办不存在";

}  // namespace goal
