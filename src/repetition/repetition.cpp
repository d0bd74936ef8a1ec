#include "repetition/repetition.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "segmenter/segmenter.hpp"
#include "util/utf8.hpp"

namespace repetition {

namespace {

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE: case U_PRIVATE_USE_CHAR: case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

void append_quoted_key(std::string& out, std::string_view key) {
  out.push_back('"');
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t start = i;
    const char32_t c = util::next_char(key, i);
    const std::string_view raw = key.substr(start, i - start);
    if (c == 0xFFFD && raw != "\uFFFD") {
      // Bytes that are not UTF-8 keep their identity as \x escapes.
      for (unsigned char b : raw) out += fmt::format("\\x{:02x}", b);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(c)) out.append(raw);
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out.push_back('"');
}

std::string compact(const nlohmann::json& v) {
  // Objects of nlohmann::json keep their keys sorted, so nested objects come out canonical.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view trim_start(std::string_view s) { return s.substr(util::trim(s).data() - s.data()); }

bool has_cjk_ideograph(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const char32_t c = util::next_char(word, i);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

// The text without fenced code blocks, each kept line followed by a line feed.
std::string without_fences(std::string_view text) {
  std::string out;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_start(line).starts_with("```")) {
      inside = !inside;
      continue;
    }
    if (inside) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string call_signature(std::string_view name, const nlohmann::json& arguments) {
  std::string out(name);
  out.push_back(' ');
  if (!arguments.is_object()) {
    out += compact(arguments);
    return out;
  }
  out.push_back('{');
  for (const auto& [key, value] : arguments.items()) {  // sorted bytewise
    append_quoted_key(out, key);
    out.push_back(':');
    out += compact(value);
  }
  out.push_back('}');
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  const std::string kept_lines = without_fences(text);

  // Deleted characters leave no gap, so the letters on both sides join ("it's" -> "its").
  std::string cleaned;
  cleaned.reserve(kept_lines.size());
  for (std::size_t i = 0; i < kept_lines.size();) {
    const std::size_t start = i;
    const char32_t c = util::next_char(kept_lines, i);
    if (c == 0xFFFD) continue;  // not alphanumeric; also stands for invalid bytes
    if (is_alnum(c) || is_space(c)) cleaned.append(kept_lines, start, i - start);
  }

  std::vector<std::string> tokens;
  auto keep = [&](std::string_view t) {
    if (util::char_count(t) > 1) tokens.emplace_back(t);
  };
  std::size_t i = 0, word_start = 0;
  auto finish_word = [&](std::size_t end) {
    if (end == word_start) return;
    const std::string_view word = std::string_view(cleaned).substr(word_start, end - word_start);
    if (!has_cjk_ideograph(word)) return keep(word);
    for (std::string_view piece : segmenter::cut_for_search(word, true)) keep(piece);
  };
  while (i < cleaned.size()) {
    const std::size_t start = i;
    if (is_space(util::next_char(cleaned, i))) {
      finish_word(start);
      word_start = i;
    }
  }
  finish_word(cleaned.size());
  return tokens;
}

std::optional<std::pair<std::string, std::size_t>> find_repeat(const Counts& counts, std::uint32_t threshold) {
  const std::pair<const std::string, std::size_t>* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& entry : counts) {
    if (entry.second < threshold) continue;
    const std::size_t len = util::char_count(entry.first);
    // ">=" on full ties: the entry met last wins.
    if (!best || entry.second > best->second || (entry.second == best->second && len >= best_len)) {
      best = &entry;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return std::make_pair(best->first, best->second);
}

}  // namespace repetition
