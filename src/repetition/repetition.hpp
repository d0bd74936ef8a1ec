#pragma once
// Detectors with which the agent turn loop notices a model that is stuck. A call signature is a
// canonical text of one tool call, equal for equal arguments whatever their key order. tokenize()
// and find_repeat() report the most repeated word of a reply once a count limit is reached.
// All functions are pure and may run on any thread; tokenize() uses the process-wide segmenter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace repetition {

// The tool name, one space, and the arguments as compact JSON; an object's keys are sorted
// bytewise and written quoted with their own escaping, entries with no separator between them.
std::string call_signature(std::string_view name, const nlohmann::json& arguments);

// The words of a reply in text order: fenced code left out, everything but letters, digits and
// white space deleted, words with Chinese characters cut by the segmenter's search mode, and
// only tokens of two or more characters kept.
std::vector<std::string> tokenize(std::string_view text);

// Occurrences per token; tokens compare as exact strings.
using Counts = std::unordered_map<std::string, std::size_t>;

// The token with the highest count among those with at least `threshold` occurrences (the longer
// token on equal counts), or nothing.
std::optional<std::pair<std::string, std::size_t>> find_repeat(const Counts& counts, std::uint32_t threshold);

}  // namespace repetition
