#include "memory/memory.hpp"

#include <algorithm>

#include "goal/goal.hpp"
#include "memory/store.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace memory {

namespace {

template <class T>
std::string next_id(const std::vector<T>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& r : list) ids.push_back(r.id);
  return goal::next_short_id(ids);
}

template <class T>
void keep_newest(std::vector<T>& list, size_t cap) {
  if (list.size() > cap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cap));
}

template <class T>
size_t remove_ids(std::vector<T>& list, const std::vector<std::string>& ids) {
  const size_t before = list.size();
  std::erase_if(list, [&](const T& r) { return std::find(ids.begin(), ids.end(), r.id) != ids.end(); });
  return before - list.size();
}

}  // namespace

void persist(Store& store) { store.persist(); }

void persist_deferred(Store& store) { store.persist_deferred(); }

Result<Memory> add_memory(Store& store, std::string_view content, std::string_view kind, std::string_view source) {
  if (util::trim(content).empty()) return fail(std::string(kEmptyMemory));
  Memory m;
  {
    auto list = store.memories.lock();
    m = Memory{next_id(*list), util::now_ts(), std::string(kind), std::string(util::trim(content)),
               std::string(source)};
    list->push_back(m);
    keep_newest(*list, kMaxMemories);
  }
  persist_deferred(store);
  return m;
}

Skill add_skill(Store& store, std::string_view name, std::string_view summary, std::string_view source) {
  Skill s;
  {
    auto list = store.skills.lock();
    s = Skill{next_id(*list), util::now_ts(), std::string(util::trim(name)), std::string(util::trim(summary)),
              std::string(source)};
    const std::string folded = util::ascii_lower(s.name);
    std::erase_if(*list, [&](const Skill& k) { return util::ascii_lower(k.name) == folded; });
    list->push_back(s);
    keep_newest(*list, kMaxSkills);
  }
  persist_deferred(store);
  return s;
}

size_t delete_memories(Store& store, const std::vector<std::string>& ids) {
  const size_t n = remove_ids(*store.memories.lock(), ids);
  persist(store);
  return n;
}

size_t delete_skills(Store& store, const std::vector<std::string>& ids) {
  const size_t n = remove_ids(*store.skills.lock(), ids);
  persist(store);
  return n;
}

size_t compress_memories(Store& store, const std::vector<std::string>& ids, std::string_view summary) {
  size_t n = 0;
  {
    auto list = store.memories.lock();
    n = remove_ids(*list, ids);
    list->push_back(Memory{next_id(*list), util::now_ts(), "summary", std::string(util::trim(summary)), "autopilot"});
  }
  persist(store);
  return n;
}

}  // namespace memory
