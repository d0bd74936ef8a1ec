#pragma once
// The order of release versions. Pure functions; any thread.
#include <cstdint>
#include <string_view>
#include <vector>

namespace update {

// The numbers of a version text: leading "v"s removed, "r"/"R" read as ".", split at ".", each
// piece trimmed; pieces that are not a whole unsigned 64-bit number (an optional "+" allowed)
// are dropped, so "1.2.3-beta" reads as 1.2.
std::vector<uint64_t> parse_version(std::string_view text);

// Whether `a` is newer than `b`: the first four numbers compared in order, a missing one read
// as 0. Texts without any number are never newer.
bool version_gt(std::string_view a, std::string_view b);

}  // namespace update
