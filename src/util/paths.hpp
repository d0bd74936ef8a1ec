#pragma once
// Paths as people and the model type them, and paths as text to show. Pure functions: no lock,
// no file access, no failure; safe from any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace util {

// Trims white space, removes one pair of matching surrounding quotes (double or single) and
// trims again, then replaces a leading "~" (alone or before "/") with $HOME when it is set.
// Relative paths stay relative; nothing is folded.
std::string normalize_user_path(std::string_view text);

// The path's bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string clean_display_path(const std::filesystem::path& path);

}  // namespace util
