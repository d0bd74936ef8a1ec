#include "goal/store.hpp"

#include <map>
#include <string>

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<goal::Goal>>;
template class state::JsonFile<std::vector<goal::Todo>>;

namespace goal {

Store::Store(const std::filesystem::path& data_dir)
    : goals(data_dir / "goals.json", state::Layout::Compact), todos(data_dir / "todos.json", state::Layout::Compact) {
  state::StoreFile goal_how{}, todo_how{};
  auto gs = state::read_store<std::vector<Goal>>(goals.path(), &goal_how);
  auto ts = state::read_store<std::vector<Todo>>(todos.path(), &todo_how);

  // Goals first, so that to-do items can follow their goal's new id.
  std::map<std::string, std::string> goal_ids;
  for (size_t i = 0; i < gs.size(); ++i) {
    std::string n = std::to_string(i + 1);
    if (gs[i].id != n) {
      goal_ids[gs[i].id] = n;
      gs[i].id = n;
    }
  }
  for (auto& t : ts) {
    if (t.goal_id && !goal_ids.empty())
      if (auto it = goal_ids.find(*t.goal_id); it != goal_ids.end()) t.goal_id = it->second;
  }
  for (size_t i = 0; i < ts.size(); ++i) ts[i].id = std::to_string(i + 1);
  goals.set(std::move(gs));
  todos.set(std::move(ts));
  if (goal_how != state::StoreFile::Unreadable) goals.save();
  if (todo_how != state::StoreFile::Unreadable) todos.save();
}

}  // namespace goal
