#include "runtime/store.hpp"

#include <map>
#include <set>
#include <string>

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<runtime::Runtime>>;

namespace runtime {

Store::Store(const std::filesystem::path& data_dir)
    : state::JsonFile<std::vector<Runtime>>(data_dir / "runtimes.json", state::Layout::Pretty,
                                            state::read_store<std::vector<Runtime>>(data_dir / "runtimes.json")) {}

bool Store::refresh() {
  state::StoreFile how{};
  auto stored = state::read_store<std::vector<Runtime>>(path(), &how);
  std::map<std::string, bool> enabled;
  std::vector<Runtime> manual;
  for (const auto& r : stored) {
    enabled.emplace(r.id, r.enabled);
    if (r.manual) manual.push_back(r);
  }
  auto list = detect();
  std::set<std::string> detected;
  for (auto& r : list) {
    detected.insert(r.id);
    if (auto it = enabled.find(r.id); it != enabled.end()) r.enabled = it->second;
  }
  for (auto& r : manual)
    if (!detected.contains(r.id)) list.push_back(std::move(r));
  const bool changed = util::json::to_text(list) != util::json::to_text(stored);
  set(std::move(list));
  if (how != state::StoreFile::Unreadable) save();
  return changed;
}

}  // namespace runtime
