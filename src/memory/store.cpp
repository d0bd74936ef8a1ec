#include "memory/store.hpp"

#include <string>

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<memory::Memory>>;
template class state::JsonFile<std::vector<memory::Skill>>;

namespace memory {

namespace {

template <class T>
void renumber(std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i) items[i].id = std::to_string(i + 1);
}

}  // namespace

Store::Store(const std::filesystem::path& data_dir)
    : memories(data_dir / "memories.json", state::Layout::Compact),
      skills(data_dir / "skills.json", state::Layout::Compact) {
  state::StoreFile mem_how{}, skill_how{};
  auto mems = state::read_store<std::vector<Memory>>(memories.path(), &mem_how);
  auto sks = state::read_store<std::vector<Skill>>(skills.path(), &skill_how);
  renumber(mems);
  renumber(sks);
  memories.set(std::move(mems));
  skills.set(std::move(sks));
  // A file that could not be moved aside is left alone rather than replaced by an empty list.
  if (mem_how != state::StoreFile::Unreadable) memories.save();
  if (skill_how != state::StoreFile::Unreadable) skills.save();
}

}  // namespace memory
