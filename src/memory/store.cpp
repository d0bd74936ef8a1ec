#include "memory/store.hpp"

#include <chrono>
#include <map>
#include <string>
#include <tuple>

#include "goal/goal.hpp"
#include "util/file_lock.hpp"
#include "util/utf8.hpp"

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<memory::Memory>>;
template class state::JsonFile<std::vector<memory::Skill>>;

namespace memory {

namespace {

constexpr auto kDeferredDelay = std::chrono::milliseconds(800);

template <class T>
void renumber(std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i) items[i].id = std::to_string(i + 1);
}

// What makes two records the same across processes: everything but the id, which each process
// draws on its own.
auto identity(const Memory& m) { return std::tie(m.ts, m.kind, m.content, m.source); }
auto identity(const Skill& s) { return std::tie(s.ts, s.name, s.summary, s.source); }

template <class T>
std::map<std::tuple<std::string, std::string, std::string, std::string>, int> count_keys(const std::vector<T>& v) {
  std::map<std::tuple<std::string, std::string, std::string, std::string>, int> out;
  for (const auto& r : v) ++out[identity(r)];
  return out;
}

// Three-way merge: `mine` (this process's list), `base` (the file as this process last knew it)
// and `disk` (the file now). Records another process removed go; records it added are appended
// in file order, with a fresh id when theirs is taken here.
template <class T>
void merge(std::vector<T>& mine, const std::vector<T>& base, const std::vector<T>& disk) {
  auto in_base = count_keys(base);
  auto in_disk = count_keys(disk);
  std::erase_if(mine, [&](const T& r) {
    auto b = in_base.find(identity(r));
    if (b == in_base.end() || b->second == 0) return false;  // added here, not yet written
    auto d = in_disk.find(identity(r));
    if (d != in_disk.end() && d->second > 0) {
      --d->second;
      --b->second;
      return false;
    }
    --b->second;
    return true;  // removed elsewhere
  });
  auto base_left = count_keys(base);
  for (const auto& r : disk) {
    auto b = base_left.find(identity(r));
    if (b != base_left.end() && b->second > 0) {
      --b->second;
      continue;
    }
    T add = r;
    bool taken = false;
    for (const auto& m : mine) taken = taken || m.id == add.id;
    if (taken || add.id.empty()) {
      std::vector<std::string> ids;
      for (const auto& m : mine) ids.push_back(m.id);
      add.id = goal::next_short_id(ids);
    }
    mine.push_back(std::move(add));
  }
}

// Two processes may each have replaced a skill of one name: the later entry stands.
void drop_shadowed_skills(std::vector<Skill>& skills) {
  for (size_t i = skills.size(); i-- > 0;) {
    const std::string name = util::ascii_lower(skills[i].name);
    for (size_t j = 0; j < i;) {
      if (util::ascii_lower(skills[j].name) == name) {
        skills.erase(skills.begin() + static_cast<std::ptrdiff_t>(j));
        --i;
      } else {
        ++j;
      }
    }
  }
}

}  // namespace

Store::Store(const std::filesystem::path& data_dir)
    : memories(data_dir / "memories.json", state::Layout::Compact),
      skills(data_dir / "skills.json", state::Layout::Compact) {
  {
    // Under the locks, so that a process starting while another writes reads a whole file.
    util::FileLock mem_lock(memories.path());
    state::StoreFile how{};
    auto mems = state::read_store<std::vector<Memory>>(memories.path(), &how);
    renumber(mems);
    memories.set(mems);
    // A file that could not be moved aside is left alone rather than replaced by an empty list.
    if (how != state::StoreFile::Unreadable) memories.save();
    mem_seen_ = {state::file_stamp(memories.path()), std::move(mems)};
  }
  {
    util::FileLock skill_lock(skills.path());
    state::StoreFile how{};
    auto sks = state::read_store<std::vector<Skill>>(skills.path(), &how);
    renumber(sks);
    skills.set(sks);
    if (how != state::StoreFile::Unreadable) skills.save();
    skill_seen_ = {state::file_stamp(skills.path()), std::move(sks)};
  }
}

Store::~Store() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  flush();
}

template <class T>
void Store::sync_one(state::JsonFile<std::vector<T>>& file, Synced<T>& seen) {
  util::FileLock lock(file.path());
  auto stamp = state::file_stamp(file.path());
  if (stamp && stamp != seen.stamp) {
    if (auto disk = state::peek_json<std::vector<T>>(file.path())) {
      auto list = file.lock();
      merge(*list, seen.records, *disk);
      if constexpr (std::is_same_v<T, Skill>) drop_shadowed_skills(*list);
    }
  }
  const std::vector<T> written = file.get();
  state::write_store(file.path(), state::store_text(written, state::Layout::Compact));
  seen = {state::file_stamp(file.path()), written};
}

template <class T>
void Store::refresh_one(state::JsonFile<std::vector<T>>& file, Synced<T>& seen) {
  auto stamp = state::file_stamp(file.path());
  if (!stamp || stamp == seen.stamp) return;
  util::FileLock lock(file.path());
  stamp = state::file_stamp(file.path());
  if (!stamp || stamp == seen.stamp) return;
  auto disk = state::peek_json<std::vector<T>>(file.path());
  if (!disk) return;
  {
    auto list = file.lock();
    merge(*list, seen.records, *disk);
    if constexpr (std::is_same_v<T, Skill>) drop_shadowed_skills(*list);
  }
  // The file as read becomes the base: what this process changed but has not written yet stays
  // a change of its own at the next write.
  seen = {stamp, std::move(*disk)};
}

void Store::refresh() {
  std::lock_guard g(sync_mu_);
  refresh_one(memories, mem_seen_);
  refresh_one(skills, skill_seen_);
}

void Store::persist() {
  std::lock_guard g(sync_mu_);
  sync_one(memories, mem_seen_);
  sync_one(skills, skill_seen_);
}

void Store::flush() {
  // The flag is taken under the write lock, so a caller never returns while the writer thread
  // has taken it but not yet written.
  std::lock_guard g(sync_mu_);
  if (!queued_.exchange(false)) return;
  sync_one(memories, mem_seen_);
  sync_one(skills, skill_seen_);
}

void Store::persist_deferred() {
  queued_.store(true);
  std::call_once(writer_started_, [this] { writer_ = std::jthread([this](std::stop_token st) { writer_loop(st); }); });
  std::lock_guard g(wake_mu_);
  wake_.notify_one();
}

void Store::writer_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(wake_mu_);
      wake_.wait(lk, stop, [this] { return queued_.load(); });
    }
    if (stop.stop_requested()) break;
    // Gather the burst; an ending store flushes at once (the destructor writes what is left).
    {
      std::unique_lock lk(wake_mu_);
      wake_.wait_for(lk, stop, kDeferredDelay, [] { return false; });
    }
    if (stop.stop_requested()) break;
    flush();
  }
}

}  // namespace memory
