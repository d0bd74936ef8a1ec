#pragma once
// The runtimes of a process ("runtimes.json", pretty-printed): those detected on this machine
// with the user's switches, and those the user added by hand.
#include <filesystem>
#include <vector>

#include "runtime/runtime.hpp"
#include "state/store.hpp"

namespace runtime {

// The list after a detection: the detected runtimes in their order, each taking the enabled
// switch of the last runtime of `previous` with its id, then the runtimes of `previous` added by
// hand whose id was not detected, in their order.
std::vector<Runtime> merge_detected(std::vector<Runtime> detected, const std::vector<Runtime>& previous);

class Store : public state::JsonFile<std::vector<Runtime>> {
 public:
  // Reads "runtimes.json" of `data_dir`; missing or unreadable: none. Writes nothing.
  explicit Store(const std::filesystem::path& data_dir);

  // Detects the runtimes again and merges them into the list stored in "runtimes.json"
  // (merge_detected), writes the file (unless it could not be read nor moved aside) and takes
  // the result as the list. True when it differs from what the file held.
  bool refresh();
};

}  // namespace runtime
