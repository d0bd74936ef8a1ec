#include "ai/prompt_budget.hpp"

#include <vector>

#include <fmt/format.h>

#include "ai/convert.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

constexpr std::string_view kCompactMedia =
    "\n## Media folder: {} — generated images/videos/SVG auto-saved here; show pics via tool stdout \"image\" field";
constexpr std::string_view kMemoryNote = "\n(older memories trimmed)";
constexpr std::string_view kAutoDrive =
    "\n## Auto-drive: execute auto-sent next todo until goal done; use plan_update; reply [WAIT] only if truly blocked";
constexpr std::string_view kTruncNote = "\n[...prompt truncated to fit budget...]";

bool over(std::string_view p) { return prompt_weight(p, kPromptBudget) >= kPromptBudget; }

// Lines split at line feeds; a carriage return before a line feed is dropped and a final line
// feed does not start one more (empty) line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(i));
      break;
    }
    std::string_view line = s.substr(i, nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    i = nl + 1;
  }
  return out;
}

// The range of a section at or after `from`, as positions in the whole prompt.
std::optional<std::pair<std::size_t, std::size_t>> section_after(std::string_view p, std::size_t from,
                                                                 std::string_view name) {
  if (from > p.size()) return std::nullopt;
  auto r = section_range(p.substr(from), name);
  if (!r) return std::nullopt;
  return std::pair{r->first + from, r->second + from};
}

std::string media_path(std::string_view section) {
  for (std::string_view line : split_lines(section)) {
    if (line.find("saved under") == std::string_view::npos) continue;
    std::size_t at = line.find("under:");
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + 6);
    if (std::size_t dash = rest.find(" — "); dash != std::string_view::npos) rest = rest.substr(0, dash);
    return std::string(util::trim(rest));
  }
  return {};
}

}  // namespace

std::size_t prompt_weight(std::string_view text, std::size_t stop_at) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size() && w < stop_at;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++w;
      ++i;
    } else {
      util::next_char(text, i);
      w += 4;
    }
  }
  return w;
}

std::optional<std::pair<std::size_t, std::size_t>> section_range(std::string_view text, std::string_view name) {
  std::string head = "\n## ";
  head += name;
  std::size_t start = text.find(head);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = text.find("\n## ", start + 1);
  return std::pair{start, end == std::string_view::npos ? text.size() : end};
}

std::string fit_prompt_budget(std::string p, std::size_t dynamic_from) {
  if (!over(p)) return p;

  if (auto r = section_after(p, dynamic_from, "Media cache folder")) {
    auto [s, e] = *r;
    std::string path = media_path(std::string_view(p).substr(s, e - s));
    p.replace(s, e - s, fmt::format(fmt::runtime(kCompactMedia), path));
  }
  if (!over(p)) return p;

  if (auto r = section_after(p, dynamic_from, "Memories")) {
    auto [s, e] = *r;
    auto lines = split_lines(std::string_view(p).substr(s, e - s));
    std::string kept;
    for (std::size_t i = 0; i < lines.size() && i < 7; ++i) {
      if (i) kept += '\n';
      kept += lines[i];
    }
    kept += kMemoryNote;
    p.replace(s, e - s, kept);
  }
  if (!over(p)) return p;

  if (auto r = section_after(p, dynamic_from, "Auto-drive")) p.replace(r->first, r->second - r->first, kAutoDrive);

  if (over(p) && p.size() > kPromptBudget) {
    p.resize(util::cut_bytes(p, kPromptBudget).size());
    p += kTruncNote;
  }
  return p;
}

std::string fit_prompt_budget(std::string prompt) {
  std::size_t m = prompt.find(kDynamicMarker);
  std::size_t from = m == std::string::npos ? std::string::npos : m + kDynamicMarker.size();
  return fit_prompt_budget(std::move(prompt), from);
}

}  // namespace ai
