#pragma once
// The runtimes of a process ("runtimes.json", pretty-printed): those detected on this machine
// with the user's switches, and those the user added by hand.
#include <filesystem>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "state/store.hpp"
#include "util/result.hpp"

namespace events {
class Bus;
}

namespace runtime {

// The list after a detection: the detected runtimes in their order, each taking the enabled
// switch of the last runtime of `previous` with its id, then the runtimes of `previous` added by
// hand whose id was not detected, in their order.
std::vector<Runtime> merge_detected(std::vector<Runtime> detected, const std::vector<Runtime>& previous);

class Store : public state::JsonFile<std::vector<Runtime>> {
 public:
  // Reads "runtimes.json" of `data_dir`; missing or unreadable: none. Writes nothing.
  explicit Store(const std::filesystem::path& data_dir);

  // The start-up re-detection: detects the runtimes again and merges them (merge_detected) into
  // the list, which at start is what "runtimes.json" held; a change made while detecting is
  // kept. Writes the file only when the list changed (and not when the file could be neither
  // read nor moved aside). True when the list changed.
  bool refresh(std::stop_token stop = {});

 private:
  Store(std::filesystem::path file, std::pair<std::vector<Runtime>, state::StoreFile> loaded);
  state::StoreFile loaded_;  // how "runtimes.json" was found at load
};

// ---- Operations on the shared list; each saves "runtimes.json" after a change ------------------
// The list's lock is held only to read or change it, never while a child process runs.

// The mode of a runtime added by hand with this language key.
std::string mode_for_lang(std::string_view lang);

// Detects again and merges (merge_detected) with the list as it is once detection is done, so
// that a change made meanwhile is kept. Returns the new list.
std::vector<Runtime> refresh(Store& store);

// Adds a runtime by hand (replacing any with that id, appended last): "解释器 id 与 path 不能为空"
// when the trimmed id or path is empty. Its version is read by a probe ("manual" when none).
Result<Runtime> add_manual(Store& store, std::string_view id, std::string_view name, std::string_view path,
                           std::string_view lang);

// Removes every runtime with exactly this id: "解释器 `{}` 不存在" when there is none.
Result<void> remove(Store& store, std::string_view id);

// Pauses or enables the first runtime with exactly this id and returns the flag set:
// "解释器 `{}` 不存在" when there is none.
Result<bool> set_enabled(Store& store, std::string_view id, bool enabled);

// get() on the shared list.
std::optional<Runtime> get(Store& store, std::string_view id);

// The start-up re-detection (Store::refresh); announces "runtimes-updated" on `bus` when the list
// changed, so that an open Tools page reloads it. Returns whether it changed. Blocks for the
// whole detection; a stop ends it early, changing nothing. The probes run at the niceness
// kBackgroundNice, and start after `delay` (a process's start passes kStartDelay: the first
// prompt, and a turn asked for at once, do not share the machine with twenty-five probes).
inline constexpr int kBackgroundNice = 10;
inline constexpr std::chrono::milliseconds kStartDelay{1500};
bool refresh_at_start(Store& store, events::Bus& bus, std::stop_token stop = {},
                      std::chrono::milliseconds delay = {});

}  // namespace runtime
