#include "support/regex.hpp"

#include <regex>

namespace testsupport {

bool full_match(std::string_view text, const std::string& pattern) {
  return std::regex_match(text.begin(), text.end(), std::regex(pattern));
}

std::optional<std::vector<std::string>> full_match_groups(std::string_view text, const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, std::regex(pattern))) return std::nullopt;
  std::vector<std::string> groups;
  for (const auto& g : m) groups.push_back(g.str());
  return groups;
}

}  // namespace testsupport
