#include "registry/tool_store.hpp"

#include <map>
#include <set>

#include "registry/builtin_table.hpp"
#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<registry::ToolDef>>;

namespace registry {

std::vector<ToolDef> merge_with_builtins(std::vector<ToolDef> builtins, std::vector<ToolDef> stored) {
  std::vector<ToolDef> out = std::move(builtins);
  std::set<std::string> names;
  for (const auto& t : out) names.insert(t.name);
  // A pause of a built-in tool must survive the rebuild that every change in the host triggers
  // in the worker, or the tool would keep running where turns run.
  std::set<std::string> paused;
  for (const auto& t : stored)
    if (t.is_builtin() && !t.enabled) paused.insert(t.id);
  // A built-in tool that did not change keeps the time it was first written, so that a start
  // with an unchanged table leaves "tools.json" alone.
  std::map<std::string, const ToolDef*> stored_builtins;
  for (const auto& t : stored)
    if (t.is_builtin()) stored_builtins.try_emplace(t.id, &t);
  for (auto& t : out) {
    if (paused.contains(t.id)) t.enabled = false;
    auto it = stored_builtins.find(t.id);
    if (it == stored_builtins.end() || it->second->created_at == t.created_at) continue;
    ToolDef same = *it->second;
    same.created_at = t.created_at;
    if (util::json::to_text(same) == util::json::to_text(t)) t.created_at = it->second->created_at;
  }
  for (auto& t : stored)
    if (!t.is_builtin() && !names.contains(t.name)) out.push_back(std::move(t));
  return out;
}

ToolStore::ToolStore(const std::filesystem::path& data_dir)
    : state::JsonFile<std::vector<ToolDef>>(data_dir / "tools.json", state::Layout::Pretty) {
  if (reload() != state::StoreFile::Unreadable) save();
}

state::StoreFile ToolStore::reload() {
  state::StoreFile how = state::StoreFile::Missing;
  auto stored = state::read_json<std::vector<ToolDef>>(path(), &how);
  auto merged = merge_with_builtins(builtin_tools(), stored ? std::move(*stored) : std::vector<ToolDef>{});
  set(std::move(merged));
  return how;
}

std::map<std::string, std::string> ToolStore::names() {
  return with([](const std::vector<ToolDef>& list) {
    std::map<std::string, std::string> out;
    for (const auto& t : list) out.emplace(t.id, t.name);
    return out;
  });
}

}  // namespace registry
