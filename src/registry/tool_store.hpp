#pragma once
// The tool list of a process: the built-in table followed by the user's tools from "tools.json"
// (pretty-printed). Changes go through registry::register_opts, set_enabled and remove, and are
// saved with state::Ctx::save_tools, which tells the front ends and the worker.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "registry/tooldef.hpp"
#include "state/store.hpp"

namespace registry {

// The built-in table followed by the stored tools that are neither built-in nor named like a
// built-in tool (names compared exactly). A paused stored copy of a built-in tool keeps the
// table's tool of that id paused.
std::vector<ToolDef> merge_with_builtins(std::vector<ToolDef> builtins, std::vector<ToolDef> stored);

class ToolStore : public state::JsonFile<std::vector<ToolDef>> {
 public:
  // Builds the first list by the same merge as every later reload and writes it back, unless
  // "tools.json" could not be read nor moved aside.
  explicit ToolStore(const std::filesystem::path& data_dir);

  // Rebuilds the list from the built-in table and "tools.json" (read without the lock, then
  // swapped in). Saves nothing. Returns how the file was found.
  state::StoreFile reload();

  // Tool id → name, the first tool of each id; a copy.
  std::map<std::string, std::string> names();
};

}  // namespace registry
