#pragma once
// The goals ("goals.json") and to-do items ("todos.json") of a process, both compact.
#include <filesystem>
#include <vector>

#include "goal/records.hpp"
#include "state/store.hpp"

namespace goal {

struct Store {
  // Reads both files, numbers goals and to-do items "1".."N" in file order (a to-do item follows
  // its goal to the goal's new id) and writes them back; a file that could not be read nor moved
  // aside is left alone.
  explicit Store(const std::filesystem::path& data_dir);

  state::JsonFile<std::vector<Goal>> goals;
  state::JsonFile<std::vector<Todo>> todos;
};

}  // namespace goal
