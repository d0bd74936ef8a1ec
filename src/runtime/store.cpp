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

namespace {

std::pair<std::vector<Runtime>, state::StoreFile> load_runtimes(const std::filesystem::path& file) {
  state::StoreFile how{};
  auto list = state::read_store<std::vector<Runtime>>(file, &how);
  return {std::move(list), how};
}

}  // namespace

Store::Store(const std::filesystem::path& data_dir) : Store(data_dir / "runtimes.json", load_runtimes(data_dir / "runtimes.json")) {}

Store::Store(std::filesystem::path file, std::pair<std::vector<Runtime>, state::StoreFile> loaded)
    : state::JsonFile<std::vector<Runtime>>(std::move(file), state::Layout::Pretty, std::move(loaded.first)),
      loaded_(loaded.second) {}

bool Store::refresh(std::stop_token stop) {
  auto detected = detect(kProbeLimit, stop);
  // A detection cut short found too little to merge.
  if (stop.stop_requested()) return false;
  // Merged into the list as it is once detection is done, so that a change made meanwhile stays.
  const bool changed = with([&](std::vector<Runtime>& list) {
    auto merged = merge_detected(std::move(detected), list);
    if (merged == list) return false;
    list = std::move(merged);
    return true;
  });
  if (changed && loaded_ != state::StoreFile::Unreadable) save();
  return changed;
}

}  // namespace runtime
