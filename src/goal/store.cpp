#include "goal/store.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "goal/goal.hpp"
#include "state/store_io.hpp"
#include "util/file_lock.hpp"
#include "util/record_hash.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<goal::Goal>>;
template class state::JsonFile<std::vector<goal::Todo>>;

namespace goal {

namespace {

template <class T>
bool same(const T& a, const T& b) {
  util::json::Hasher h;
  const auto x = util::json::fingerprint(h, a);
  return x == util::json::fingerprint(h, b);
}

template <class T>
std::unordered_map<std::string, const T*> by_id(const std::vector<T>& v) {
  std::unordered_map<std::string, const T*> out;
  out.reserve(v.size());
  for (const auto& r : v) out.try_emplace(r.id, &r);
  return out;
}

// Three-way merge by id: `mine` (this process's list), `base` (the file as this process last
// knew it) and `disk` (the file now). A record changed or added on one side only takes that
// side's value; one removed on one side and unchanged on the other goes; one changed here wins
// over a change elsewhere. The file's order comes first, then what only this process holds.
template <class T>
void merge(std::vector<T>& mine, const std::vector<T>& base, const std::vector<T>& disk) {
  const auto in_base = by_id(base);
  const auto in_mine = by_id(mine);
  std::vector<T> out;
  out.reserve(disk.size() + mine.size());
  std::unordered_set<std::string> placed;
  std::vector<const T*> renamed;  // added here under an id another process gave out as well
  for (const T& d : disk) {
    if (!placed.insert(d.id).second) continue;
    auto b = in_base.find(d.id);
    auto m = in_mine.find(d.id);
    const T* was = b == in_base.end() ? nullptr : b->second;
    if (m == in_mine.end()) {
      if (!was) out.push_back(d);  // added elsewhere; otherwise removed here
      continue;
    }
    const T& here = *m->second;
    if (!was) {
      out.push_back(d);
      if (!same(here, d)) renamed.push_back(&here);
    } else {
      out.push_back(same(here, *was) ? d : here);
    }
  }
  for (const T& r : mine) {
    if (placed.contains(r.id)) continue;
    auto b = in_base.find(r.id);
    // Removed elsewhere unless this process changed it since.
    if (b == in_base.end() || !same(r, *b->second)) out.push_back(r);
  }
  for (const T* r : renamed) {
    std::vector<std::string> ids;
    for (const auto& x : out) ids.push_back(x.id);
    T copy = *r;
    copy.id = next_short_id(ids);
    out.push_back(std::move(copy));
  }
  mine = std::move(out);
}

}  // namespace

Store::Store(const std::filesystem::path& data_dir)
    : goals(data_dir / "goals.json", state::Layout::Compact), todos(data_dir / "todos.json", state::Layout::Compact) {
  // Under the locks, so that a process starting while another writes reads a whole file.
  util::FileLock goal_lock(goals.path());
  util::FileLock todo_lock(todos.path());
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
  goals.set(gs);
  todos.set(ts);
  if (goal_how != state::StoreFile::Unreadable) goals.save();
  if (todo_how != state::StoreFile::Unreadable) todos.save();
  goals_seen_ = {state::file_stamp(goals.path()), std::move(gs)};
  todos_seen_ = {state::file_stamp(todos.path()), std::move(ts)};
}

template <class T>
void Store::take_in(state::JsonFile<std::vector<T>>& file, Synced<T>& seen) {
  auto stamp = state::file_stamp(file.path());
  if (!stamp || stamp == seen.stamp) return;
  auto disk = state::peek_json<std::vector<T>>(file.path());
  if (!disk) return;
  merge(*file.lock(), seen.records, *disk);
  seen = {stamp, std::move(*disk)};
}

template <class T>
void Store::sync_one(state::JsonFile<std::vector<T>>& file, Synced<T>& seen,
                     const std::function<void(std::vector<T>&)>* change, bool write) {
  util::FileLock lock(file.path());
  take_in(file, seen);
  if (change) (*change)(*file.lock());
  if (!write) return;
  std::vector<T> written = file.get();
  state::write_store(file.path(), state::store_text(written, state::Layout::Compact));
  seen = {state::file_stamp(file.path()), std::move(written)};
}

void Store::persist() {
  std::lock_guard g(sync_mu_);
  sync_one<Goal>(goals, goals_seen_, nullptr, true);
  sync_one<Todo>(todos, todos_seen_, nullptr, true);
}

void Store::refresh() {
  std::lock_guard g(sync_mu_);
  sync_one<Goal>(goals, goals_seen_, nullptr, false);
  sync_one<Todo>(todos, todos_seen_, nullptr, false);
}

void Store::change_goals(const std::function<void(std::vector<Goal>&)>& change) {
  std::lock_guard g(sync_mu_);
  sync_one<Goal>(goals, goals_seen_, &change, true);
}

void Store::change_todos(const std::function<void(std::vector<Todo>&)>& change) {
  std::lock_guard g(sync_mu_);
  sync_one<Todo>(todos, todos_seen_, &change, true);
}

}  // namespace goal
