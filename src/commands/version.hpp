#pragma once
// Comparing release versions, and the record that tells the window about updates. Pure
// functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace commands {

// The numbers of a version text: leading "v"s removed, "r"/"R" read as ".", split at ".", each
// piece trimmed; pieces that are not a whole unsigned 64-bit number (an optional "+" allowed)
// are dropped, so "1.2.3-beta" reads as 1.2.
std::vector<uint64_t> parse_version(std::string_view text);

// Whether `a` is newer than `b`: the first four numbers compared in order, a missing one read
// as 0. Texts without any number are never newer.
bool version_gt(std::string_view a, std::string_view b);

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
