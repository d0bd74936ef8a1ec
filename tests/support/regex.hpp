#pragma once
// Whole-string regular expression matches (ECMAScript syntax) for the suites. <regex> is kept
// out of the test files because every file that instantiates it pays seconds of compile time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Whether all of `text` matches `pattern`.
bool full_match(std::string_view text, const std::string& pattern);

// The groups of a whole-string match ([0] is the whole text), or nullopt when it does not match.
std::optional<std::vector<std::string>> full_match_groups(std::string_view text, const std::string& pattern);

}  // namespace testsupport
