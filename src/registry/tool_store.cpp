#include "registry/tool_store.hpp"

#include <map>
#include <set>
#include <utility>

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

ToolStore::ToolStore(const std::filesystem::path& data_dir) : File(data_dir / "tools.json", state::Layout::Pretty) {
  // The stamp before the read: a write that lands during the read shows as a change.
  read_stamp_ = state::file_stamp(path());
  read_ = state::read_json<std::vector<ToolDef>>(path(), &read_how_);
  read_kept_ = true;
}

ToolStore::ToolStore(const std::filesystem::path& data_dir, AsRead as_read)
    : File(data_dir / "tools.json", state::Layout::Pretty), read_(std::move(as_read.tools)),
      read_how_(read_ ? state::StoreFile::Read : state::StoreFile::Missing), read_stamp_(as_read.stamp),
      read_kept_(true), settles_(false) {}

Result<ToolStore::AsRead> ToolStore::read_as_it_stands(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "tools.json";
  AsRead out;
  // The stamp before the read: a write that lands during the read shows as a change.
  out.stamp = state::file_stamp(path);
  auto tools = state::reread_json<std::vector<ToolDef>>(path);
  if (!tools) return fail(std::move(tools.error()));
  out.tools = std::move(*tools);
  return out;
}

bool ToolStore::build() {
  bool made = false;
  std::call_once(built_, [this, &made] {
    // Another process may have written the file since the start read it (or moved it aside);
    // a build that failed half-way read it for the last time too.
    const bool kept = std::exchange(read_kept_, false);
    const bool same = kept && state::file_stamp(path()) == read_stamp_;
    if (!settles_) {
      // A worker's: what its start read, unless a newer file reads.
      std::optional<std::vector<ToolDef>> stored = std::move(read_);
      if (!same)
        if (auto again = state::reread_json<std::vector<ToolDef>>(path())) stored = std::move(*again);
      read_.reset();
      (void)rebuild(std::move(stored), read_how_);
      made = true;
      return;
    }
    auto stored = same ? std::move(read_) : state::read_json<std::vector<ToolDef>>(path(), &read_how_);
    read_.reset();
    if (rebuild(std::move(stored), read_how_) != state::StoreFile::Unreadable) File::save();
    made = true;
  });
  return made;
}

state::StoreFile ToolStore::rebuild(std::optional<std::vector<ToolDef>> stored, state::StoreFile how) {
  File::set(merge_with_builtins(builtin_tools(), stored ? std::move(*stored) : std::vector<ToolDef>{}));
  return how;
}

ToolStore::Locked ToolStore::lock() {
  build();
  return File::lock();
}

std::vector<ToolDef> ToolStore::get() {
  build();
  return File::get();
}

void ToolStore::set(std::vector<ToolDef> list) {
  build();
  File::set(std::move(list));
}

void ToolStore::save() {
  build();
  File::save();
}

state::StoreFile ToolStore::reload() {
  if (!settles_) {
    if (!reread()) return state::StoreFile::Unreadable;
    return std::filesystem::exists(path()) ? state::StoreFile::Read : state::StoreFile::Missing;
  }
  // A first build has just read the file.
  if (build()) return read_how_;
  state::StoreFile how = state::StoreFile::Missing;
  auto stored = state::read_json<std::vector<ToolDef>>(path(), &how);
  return rebuild(std::move(stored), how);
}

Result<void> ToolStore::reread() {
  (void)build();
  auto stored = state::reread_json<std::vector<ToolDef>>(path());
  if (!stored) return fail(std::move(stored.error()));
  (void)rebuild(std::move(*stored), state::StoreFile::Read);
  return {};
}

std::map<std::string, std::string> ToolStore::names() {
  return with([](const std::vector<ToolDef>& list) {
    std::map<std::string, std::string> out;
    for (const auto& t : list) out.emplace(t.id, t.name);
    return out;
  });
}

}  // namespace registry
