#pragma once
// Reads the JSON array that a model answer carries, with or without a code fence and prose
// around it. Shared by the autopilot's planning answers and the agent's text tool calls.
// Pure; any thread.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace util {

// Nesting deeper than this is not read as JSON: copying or printing such a value recurses once
// per level, and model output must not be able to exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The elements of the array from the first '[' through the last ']' of the text, after an
// opening fence ("```json" or "```") and a closing fence ("```") are taken off the trimmed text.
// Nothing when there is no such span or it is not one JSON array.
std::optional<std::vector<nlohmann::json>> parse_json_array(std::string_view text);

// One JSON text, or nothing when it does not parse or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text);

}  // namespace util
