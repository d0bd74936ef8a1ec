#pragma once
// The goals ("goals.json") and to-do items ("todos.json") of a process, both compact.
//
// Several processes share the two files: every change holds the file's advisory lock across
// read, merge, change and write, so a record that another process added, changed or removed
// since this process last wrote is kept, changed or removed here too, and a new record's id is
// drawn from the merged list (no two processes give out the same id).
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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

  // Merges what other processes wrote since and writes both files.
  void persist();
  // Merges what other processes wrote since into memory; writes nothing.
  void refresh();
  // Runs `change` on the goals merged with the file, under the file's lock, and writes them.
  void change_goals(const std::function<void(std::vector<Goal>&)>& change);
  void change_todos(const std::function<void(std::vector<Todo>&)>& change);

 private:
  template <class T>
  struct Synced {
    std::optional<state::FileStamp> stamp;  // the file as this process last wrote or read it
    std::vector<T> records;                  // what the file held then
  };
  template <class T>
  void take_in(state::JsonFile<std::vector<T>>& file, Synced<T>& seen);
  template <class T>
  void sync_one(state::JsonFile<std::vector<T>>& file, Synced<T>& seen,
                const std::function<void(std::vector<T>&)>* change, bool write);

  std::mutex sync_mu_;  // one merge at a time in this process
  Synced<Goal> goals_seen_;
  Synced<Todo> todos_seen_;
};

}  // namespace goal
