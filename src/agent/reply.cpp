#include "agent/reply.hpp"

#include <nlohmann/json.hpp>

#include "agent/text_calls.hpp"
#include "util/utf8.hpp"

namespace agent {

namespace {

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::size_t fence_lines(std::string_view text) {
  std::size_t n = 0;
  while (true) {
    const std::size_t nl = text.find('\n');
    if (util::trim_start(text.substr(0, nl)).starts_with("```")) ++n;
    if (nl == std::string_view::npos) return n;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

bool looks_truncated(std::string_view reply) {
  const std::string_view t = util::trim(reply);
  if (t.empty()) return true;
  if (t.find(kTruncationNotice) != std::string_view::npos) return true;
  if (util::trim(strip_think_blocks(t)).empty()) return true;
  if (count(t, "<think>") > count(t, "</think>")) return true;
  if (t.ends_with(':') || t.ends_with("\u2026") || t.ends_with("\uFF1A") || t.ends_with("...")) return true;
  if (fence_lines(t) % 2 == 1) return true;
  return find_unterminated_tool_json(t).has_value();
}

std::string tool_summary(std::string_view name, const nlohmann::json& arguments) {
  std::string_view key;
  if (name == "shell") key = "command";
  else if (name == "plan") key = "goal";
  else if (name == "edit" || name == "write_file" || name == "send_file" || name == "view_image") key = "path";
  else return {};
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace agent
