#pragma once
// The runtimes of a process ("runtimes.json", pretty-printed): those detected on this machine
// with the user's switches, and those the user added by hand.
#include <filesystem>
#include <vector>

#include "runtime/runtime.hpp"
#include "state/store.hpp"

namespace runtime {

class Store : public state::JsonFile<std::vector<Runtime>> {
 public:
  // Reads "runtimes.json" of `data_dir`; missing or unreadable: none. Writes nothing.
  explicit Store(const std::filesystem::path& data_dir);

  // Detects the runtimes again, keeps the user's enabled switches and hand-added runtimes, and
  // writes the file (unless it could not be read nor moved aside). True when the list changed.
  bool refresh();
};

}  // namespace runtime
