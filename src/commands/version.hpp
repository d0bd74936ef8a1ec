#pragma once
// The record that tells the window about updates. Pure functions; any thread.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace commands {

// What the window is told about updates; written with its members in this order.
struct UpdateInfo {
  std::string current;
  std::string latest;
  bool has_update = false;
  std::string notes;
  std::string url;
  bool downloaded = false;
};

// The record for the running `current` version and the newest release; `staged` is the staged
// update's state file (none when missing or unreadable). It counts as downloaded only when it
// names exactly `latest` and its "state" is "downloaded".
UpdateInfo make_update_info(std::string current, std::string latest, std::string notes, std::string url,
                            const std::optional<util::json::Json>& staged);

util::json::OJson to_json(const UpdateInfo& info);

}  // namespace commands
