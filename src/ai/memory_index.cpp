#include "ai/memory_index.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "segmenter/segmenter.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

constexpr std::size_t kLabelEnough = 4;  // characters after which the label stops growing
constexpr std::size_t kLabelMax = 12;

constexpr std::string_view kPrefixes[] = {"fact:", "summary:", "preference:", "raw:", "note:"};

bool is_clause_end(char32_t c) {
  switch (c) {
    case '\n': case '!': case ',': case '.': case ':': case ';': case '?':
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x3002:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start(std::string_view s) { return s.substr(util::trim(s).data() - s.data()); }

std::string_view first_clause(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (is_clause_end(util::next_char(s, i))) return s.substr(0, start);
  }
  return s;
}

bool is_stop_word(std::string_view w) {
  return std::find(MEMORY_STOP_WORDS.begin(), MEMORY_STOP_WORDS.end(), w) != MEMORY_STOP_WORDS.end();
}

// Version numbers and dates are no topic: '2024-01-01', 'V2-1' and 'vv' go, 'V2beta' stays.
bool is_number_like(std::string_view w) {
  const std::size_t v = w.find_first_not_of("vV");
  if (v == std::string_view::npos) return true;
  return w.find_first_not_of("0123456789.-", v) == std::string_view::npos;
}

}  // namespace

std::vector<std::string> memory_words(std::string_view content) {
  std::string_view text = trim_start(content);
  for (std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) {
      text = trim_start(text.substr(prefix.size()));
      break;
    }
  }
  std::vector<std::string> words;
  for (std::string_view piece : segmenter::cut(first_clause(text), false)) {
    piece = util::trim(piece);
    if (util::char_count(piece) >= 2 && !is_stop_word(piece) && !is_number_like(piece)) words.emplace_back(piece);
  }
  return words;
}

std::string topic_label(const std::vector<std::string>& words, const WordCounts& counts, std::string_view content) {
  struct Key {
    bool rare;
    std::size_t len;
    const std::string* word;
  };
  std::vector<Key> order;
  order.reserve(words.size());
  for (const std::string& w : words) {
    auto it = counts.find(w);
    order.push_back({it == counts.end() || it->second < 2, util::char_count(w), &w});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Key& a, const Key& b) { return std::tie(a.rare, a.len) < std::tie(b.rare, b.len); });

  std::string label;
  std::size_t len = 0;
  for (const Key& k : order) {
    if (len + k.len > kLabelMax) break;
    label += *k.word;
    len += k.len;
    if (len >= kLabelEnough) break;
  }
  if (!label.empty()) return label;

  // No word fits: the start of the stored text, prefix and all.
  const std::string_view start = util::trim(util::cut_chars(first_clause(util::trim(content)), kLabelMax));
  return start.empty() ? std::string("未命名") : std::string(start);
}

std::vector<std::string> memory_index_lines(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::vector<std::string>> words;
  words.reserve(entries.size());
  for (const auto& [id, content] : entries) words.push_back(memory_words(content));

  WordCounts counts;
  for (const auto& list : words)
    for (const std::string& w : list) ++counts[w];

  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    lines.push_back(fmt::format("- about {} [{}]", topic_label(words[i], counts, entries[i].second), entries[i].first));
  return lines;
}

}  // namespace ai
