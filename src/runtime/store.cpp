#include "runtime/store.hpp"

#include <map>
#include <set>
#include <string>

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<runtime::Runtime>>;

namespace runtime {

std::vector<Runtime> merge_detected(std::vector<Runtime> detected, const std::vector<Runtime>& previous) {
  std::map<std::string, bool, std::less<>> enabled;
  for (const auto& r : previous) enabled[r.id] = r.enabled;  // a later record of an id wins
  std::set<std::string, std::less<>> ids;
  for (auto& r : detected) {
    ids.insert(r.id);
    if (auto it = enabled.find(r.id); it != enabled.end()) r.enabled = it->second;
  }
  for (const auto& r : previous)
    if (r.manual && !ids.contains(r.id)) detected.push_back(r);
  return detected;
}

Store::Store(const std::filesystem::path& data_dir)
    : state::JsonFile<std::vector<Runtime>>(data_dir / "runtimes.json", state::Layout::Pretty,
                                            state::read_store<std::vector<Runtime>>(data_dir / "runtimes.json")) {}

bool Store::refresh() {
  state::StoreFile how{};
  auto stored = state::read_store<std::vector<Runtime>>(path(), &how);
  auto list = merge_detected(detect(), stored);
  const bool changed = util::json::to_text(list) != util::json::to_text(stored);
  set(std::move(list));
  if (how != state::StoreFile::Unreadable) save();
  return changed;
}

}  // namespace runtime
