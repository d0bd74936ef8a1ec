#include "util/json_array.hpp"

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace util {

namespace {

// Deepest bracket nesting outside strings, stopping early once past `cap`.
std::size_t nesting_depth(std::string_view text, std::size_t cap) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest && (deepest = depth) > cap) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<nlohmann::json> parse_json_bounded(std::string_view text) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return std::nullopt;
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::vector<nlohmann::json>> parse_json_array(std::string_view text) {
  std::string_view t = util::trim(text);
  if (t.starts_with("```json")) t = util::trim(t.substr(7));
  else if (t.starts_with("```")) t = util::trim(t.substr(3));
  if (t.ends_with("```")) t = util::trim(t.substr(0, t.size() - 3));

  const std::size_t open = t.find('[');
  const std::size_t close = t.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto v = parse_json_bounded(t.substr(open, close - open + 1));
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<nlohmann::json> out;
  out.reserve(v->size());
  for (auto& e : *v) out.push_back(std::move(e));
  return out;
}

}  // namespace util
