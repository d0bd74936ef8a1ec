#include "commands/memory_goals.hpp"
#include "commands/sessions.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"

namespace ipc {

void register_session_bodies(Dispatcher& d) {
  using namespace commands;
  d.set_body("list_sessions", [](Call& c) { return answer(list_sessions(c.ctx())); });
  d.set_body("get_session", [](Call& c) { return answer(get_session(c.ctx(), c.str("sessionId"))); });
  d.set_body("create_session", [](Call& c) { return answer(create_session(c.ctx(), c.str("title"))); });
  d.set_body("delete_session", [](Call& c) { return answer(delete_session(c.ctx(), c.str("sessionId"))); });
  d.set_body("delete_sessions", [](Call& c) { return answer(delete_sessions(c.ctx(), c.strings("sessionIds"))); });
  d.set_body("rename_session",
             [](Call& c) { return answer(rename_session(c.ctx(), c.str("sessionId"), c.str("title"))); });
  d.set_body("clear_session", [](Call& c) { return answer(clear_session(c.ctx(), c.str("sessionId"))); });
  d.set_body("set_active_session", [](Call& c) { return answer(set_active_session(c.ctx(), c.str("sessionId"))); });
  d.set_body("set_session_color",
             [](Call& c) { return answer(set_session_color(c.ctx(), c.str("sessionId"), c.str("color"))); });
  d.set_body("set_session_favorite",
             [](Call& c) { return answer(set_session_favorite(c.ctx(), c.str("sessionId"), c.boolean("favorite"))); });

  d.set_body("add_memory", [](Call& c) { return answer(add_memory(c.ctx(), c.str("content"))); });
  d.set_body("list_memories", [](Call& c) { return answer(list_memories(c.ctx())); });
  d.set_body("delete_memories", [](Call& c) { return answer(delete_memories(c.ctx(), c.strings("ids"))); });
  d.set_body("add_skill", [](Call& c) { return answer(add_skill(c.ctx(), c.str("name"), c.str("summary"))); });
  d.set_body("list_skills", [](Call& c) { return answer(list_skills(c.ctx())); });
  d.set_body("delete_skills", [](Call& c) { return answer(delete_skills(c.ctx(), c.strings("ids"))); });
  d.set_body("list_goals", [](Call& c) { return answer(list_goals(c.ctx())); });
  d.set_body("create_goal", [](Call& c) { return answer(create_goal(c.ctx(), c.str("title"), c.str("detail"))); });
  d.set_body("remove_goal", [](Call& c) { return answer(remove_goal(c.ctx(), c.str("id"))); });
  d.set_body("update_goal_status",
             [](Call& c) { return answer(update_goal_status(c.ctx(), c.str("id"), c.str("status"))); });
  d.set_body("list_todos", [](Call& c) { return answer(list_todos(c.ctx())); });
  d.set_body("add_todo", [](Call& c) { return answer(add_todo(c.ctx(), c.str("content"), c.opt_str("goalId"))); });
  d.set_body("remove_todo", [](Call& c) { return answer(remove_todo(c.ctx(), c.str("id"))); });
  d.set_body("update_todo_status",
             [](Call& c) { return answer(update_todo_status(c.ctx(), c.str("id"), c.str("status"))); });
  d.set_body("toggle_autopilot", [](Call& c) { return answer(toggle_autopilot(c.ctx())); });
}

}  // namespace ipc
