#include "util/paths.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace util {

std::string normalize_user_path(std::string_view text) {
  std::string_view s = util::trim(text);
  if (s.size() > 1 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) {
    s = util::trim(s.substr(1, s.size() - 2));
  }
  if (s == "~" || s.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) return util::lossy_utf8(home) + std::string(s.substr(1));
  }
  return std::string(s);
}

std::string clean_display_path(const std::filesystem::path& path) { return util::lossy_utf8(path.native()); }

}  // namespace util
