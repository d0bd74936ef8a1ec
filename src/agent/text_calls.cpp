#include "agent/text_calls.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json_array.hpp"
#include "util/utf8.hpp"

namespace agent {

namespace {

constexpr std::string_view kCallOpening = "{\"tool\"";

// Where the object opening at `start` closes (one past its '}'), or nothing when the text ends
// first. Braces inside strings do not count; square brackets do not count at all.
std::optional<std::size_t> object_end(std::string_view text, std::size_t start) {
  long depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t j = start; j < text.size(); ++j) {
    const char c = text[j];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return j + 1;
    }
  }
  return std::nullopt;
}

std::optional<Json> call_at(std::string_view text, std::size_t start, std::size_t end) {
  auto v = util::parse_json_bounded(text.substr(start, end - start));
  if (!v || !normalize_tool_call(*v)) return std::nullopt;
  return v;
}

std::optional<std::vector<Json>> calls_in(std::string_view candidate) {
  if (auto arr = util::parse_json_array(candidate)) {
    auto calls = normalize_calls(*arr);
    if (!calls.empty()) return calls;
  }
  std::vector<Json> objects;
  for (auto& found : find_tool_objects(candidate)) objects.push_back(std::move(found.value));
  auto calls = normalize_calls(objects);
  if (!calls.empty()) return calls;
  return std::nullopt;
}

// Whether the next character after `pos` that is not white space closes an object or array.
bool closer_follows(std::string_view text, std::size_t pos) {
  const std::string_view after = util::trim_start(text.substr(pos));
  return !after.empty() && (after.front() == '}' || after.front() == ']');
}

bool is_call_array(std::string_view text) {
  auto arr = util::parse_json_bounded(text);
  if (!arr || !arr->is_array()) return false;
  for (const auto& e : *arr)
    if (normalize_tool_call(e)) return true;
  return false;
}

}  // namespace

std::optional<std::vector<Json>> parse_tool_calls(std::string_view text) {
  if (auto calls = calls_in(text)) return calls;
  if (auto repaired = repair_tool_json(text); repaired && *repaired != text) return calls_in(*repaired);
  return std::nullopt;
}

std::optional<std::string> repair_tool_json(std::string_view text) {
  enum class State { outside, dq, curly_double, single };
  State state = State::outside;
  bool escaped = false;
  long depth = 0;
  char32_t last_significant = 0;  // of the input, not white space
  std::string out;
  out.reserve(text.size());

  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = util::next_char(text, i);
    const std::string_view raw = text.substr(start, i - start);  // invalid bytes are copied as they are
    const char32_t before = last_significant;
    if (!util::is_white_space(c)) last_significant = c;
    switch (state) {
      case State::outside:
        switch (c) {
          case U'"':
            out += raw;
            state = State::dq;
            break;
          case U'\u201C': case U'\u201D':
            out += '"';
            state = State::curly_double;
            break;
          case U'\u2018': case U'\u2019':
            out += '"';
            state = State::single;
            break;
          case U'\'': {
            // Only where a key or a value can begin; elsewhere it is an apostrophe in prose.
            if (before == U'{' || before == U'[' || before == U':' || before == U',' || before == U'\uFF1A' ||
                before == U'\uFF0C') {
              out += '"';
              state = State::single;
            } else {
              out += raw;
            }
            break;
          }
          case U'{': case U'[':
            out += raw;
            ++depth;
            break;
          case U'}': case U']':
            out += raw;
            --depth;
            break;
          case U',': case U'\uFF0C':
            if (!closer_follows(text, i)) out += ',';
            break;
          case U'\uFF1A':
            out += ':';
            break;
          default:
            out += raw;
        }
        break;
      case State::dq:
        out += raw;
        if (escaped) escaped = false;
        else if (c == U'\\') escaped = true;
        else if (c == U'"') state = State::outside;
        break;
      case State::curly_double:
        if (c == U'"' || c == U'\u201D') {
          out += '"';
          state = State::outside;
        } else {
          out += raw;
        }
        break;
      case State::single:
        if (c == U'\u2019' || c == U'\'') {
          out += '"';
          state = State::outside;
        } else {
          out += raw;
        }
        break;
    }
  }
  if (state != State::outside || depth != 0) return std::nullopt;
  return out;
}

std::vector<FoundObject> find_tool_objects(std::string_view text) {
  std::vector<FoundObject> found;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    const auto end = object_end(text, i);
    if (!end) break;
    if (auto v = call_at(text, i, *end)) {
      found.push_back({std::move(*v), i, *end});
      i = *end;
    } else {
      ++i;  // objects nested inside may still be calls
    }
  }
  return found;
}

std::optional<std::pair<std::string, Json>> normalize_tool_call(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (!value.contains("tool") && !value.contains("arguments") && !value.contains("function") &&
      !value.contains("params"))
    return std::nullopt;
  const Json* function = nullptr;
  if (auto it = value.find("function"); it != value.end() && it->is_object()) function = &*it;

  // The first key present decides, whatever its value.
  auto first_present = [&](std::string_view key, std::string_view nested) -> const Json* {
    if (auto it = value.find(key); it != value.end()) return &*it;
    if (auto it = value.find(nested); it != value.end()) return &*it;
    if (function)
      if (auto it = function->find(nested); it != function->end()) return &*it;
    return nullptr;
  };

  const Json* name = first_present("tool", "name");
  if (!name || !name->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim(name->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;

  const Json* source = first_present("params", "arguments");
  Json params = Json::object();
  if (source && source->is_string()) {
    const auto& s = source->get_ref<const std::string&>();
    auto parsed = util::parse_json_bounded(s);
    if (parsed && parsed->is_object()) params = std::move(*parsed);
    else params = Json{{"input", s}};
  } else if (source && !source->is_null()) {
    params = *source;
  }
  return std::pair{std::string(trimmed), std::move(params)};
}

std::vector<Json> normalize_calls(std::span<const Json> values) {
  std::vector<Json> out;
  for (const auto& v : values) {
    if (auto call = normalize_tool_call(v)) {
      Json obj = Json::object();
      obj["tool"] = std::move(call->first);
      obj["params"] = std::move(call->second);
      out.push_back(std::move(obj));
    }
  }
  return out;
}

std::vector<ai::NativeToolCall> text_calls_to_native(std::span<const Json> calls) {
  std::vector<ai::NativeToolCall> out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& c = calls[i];
    ai::NativeToolCall call;
    call.id = fmt::format("txt-{}", i);
    call.arguments = Json::object();
    if (c.is_object()) {
      if (auto it = c.find("tool"); it != c.end() && it->is_string()) call.name = it->get<std::string>();
      if (auto it = c.find("params"); it != c.end()) call.arguments = *it;
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::optional<std::size_t> find_unterminated_tool_json(std::string_view text) {
  std::size_t limit = text.size();
  while (limit > 0) {
    const std::size_t p = text.rfind(kCallOpening, limit - 1);
    if (p == std::string_view::npos) break;
    const auto end = object_end(text, p);
    if (!end) {
      const std::string_view before = util::trim_end(text.substr(0, p));
      if (before.ends_with('[')) return before.size() - 1;
      return p;
    }
    // Nothing before the last complete call is unfinished.
    if (call_at(text, p, *end)) break;
    limit = p;
  }
  return std::nullopt;
}

std::string strip_think_blocks(std::string_view text) {
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  std::string out;
  std::string_view rest = text;
  while (true) {
    const std::size_t open = rest.find(kOpen);
    const std::size_t close = rest.find(kClose);
    if (open == std::string_view::npos && close == std::string_view::npos) {
      out += rest;
      return out;
    }
    if (close != std::string_view::npos && (open == std::string_view::npos || close < open)) {
      out += rest.substr(0, close);
      rest = rest.substr(close + kClose.size());
      continue;
    }
    out += rest.substr(0, open);
    const std::size_t end = rest.find(kClose, open + kOpen.size());
    if (end == std::string_view::npos) return out;
    rest = rest.substr(end + kClose.size());
  }
}

namespace {

// One line of a reply while its tool calls are taken out: the bytes that remain of it (without
// the line feed and a carriage return before it) and whether a removed call touched it.
struct StripLine {
  std::string kept;
  bool touched = false;
  bool removed = false;
};

bool is_fence(std::string_view t) { return t.starts_with("```"); }
bool is_bracket_only(std::string_view t) { return t.find_first_not_of(" \t,[]") == std::string_view::npos; }
bool is_call_tag(std::string_view t) {
  return t.starts_with('<') &&
         (t.find("function_call") != std::string_view::npos || t.find("tool_call") != std::string_view::npos);
}

// Takes out the lines that wrapped a removed call: the leftovers of its array (lines of only
// brackets and commas), tool-call tag lines and the code fence around it (opening and closing
// fence together, or an opening fence with nothing after the call), with the blank lines
// between them. Every other line stays.
void drop_wrappers(std::vector<StripLine>& lines) {
  const size_t n = lines.size();
  std::vector<size_t> fences_upto(n + 1, 0);  // fence lines among lines[0, i)
  for (size_t i = 0; i < n; ++i) fences_upto[i + 1] = fences_upto[i] + (is_fence(util::trim(lines[i].kept)) ? 1 : 0);
  auto blank = [&](size_t i) { return util::trim(lines[i].kept).empty(); };
  for (size_t i = 0; i < n; ++i)
    if (lines[i].touched && is_bracket_only(util::trim(lines[i].kept))) lines[i].removed = true;

  size_t i = 0;
  while (i < n) {
    if (!lines[i].removed) {
      ++i;
      continue;
    }
    size_t lo = i, hi = i;
    while (hi + 1 < n && lines[hi + 1].removed) ++hi;
    for (;;) {
      // The nearest non-blank line on each side (n: none).
      size_t up = lo, down = hi + 1;
      while (up > 0 && blank(up - 1)) --up;
      const size_t above = up > 0 ? up - 1 : n;
      while (down < n && blank(down)) ++down;
      const size_t below = down;
      // A leftover of the call's array stands right next to it ("[" above, "]," below); a tag
      // line may have blank lines between.
      auto wrapper = [&](size_t k, bool is_above, bool adjacent) {
        const std::string_view t = util::trim(lines[k].kept);
        if (is_call_tag(t)) return true;
        if (!adjacent || !is_bracket_only(t)) return false;
        return is_above ? t.find('[') != std::string_view::npos && t.find(']') == std::string_view::npos
                        : t.find(']') != std::string_view::npos && t.find('[') == std::string_view::npos;
      };
      if (above < n && wrapper(above, true, above + 1 == lo)) {
        lo = above;
        continue;
      }
      if (below < n && wrapper(below, false, below == hi + 1)) {
        hi = below;
        continue;
      }
      const bool opener = above < n && is_fence(util::trim(lines[above].kept)) && fences_upto[above + 1] % 2 == 1;
      const bool closer = below < n && is_fence(util::trim(lines[below].kept)) && fences_upto[below + 1] % 2 == 0;
      if (opener && (closer || below == n)) {
        lo = above;
        hi = closer ? below : n - 1;
        continue;
      }
      // Blank lines next to the removed block go with it (one blank may stand in its place).
      lo = up;
      hi = below - 1;
      break;
    }
    for (size_t k = lo; k <= hi; ++k) lines[k].removed = true;
    i = hi + 1;
  }
}

}  // namespace

std::string strip_tool_json(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  if (trimmed.starts_with('[') && trimmed.ends_with(']')) {
    // An empty array is the model saying it calls nothing.
    if (is_call_array(trimmed) || is_bracket_only(trimmed)) return {};
    if (auto repaired = repair_tool_json(trimmed); repaired && is_call_array(*repaired)) return {};
  }

  std::string_view used = text;
  const auto cut = find_unterminated_tool_json(text);
  if (cut) used = text.substr(0, *cut);

  // The removed spans, in order and never overlapping.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t removed_to = 0;
  for (const auto& obj : find_tool_objects(used)) {
    std::size_t from = obj.start, to = obj.end;
    const std::string_view before = util::trim_end(used.substr(0, from));
    const std::string_view after = util::trim_start(used.substr(to));
    if (before.ends_with('[') && after.starts_with(']')) {
      from = before.size() - 1;
      to = used.size() - after.size() + 1;
    }
    if (from < removed_to) continue;
    spans.emplace_back(from, to);
    removed_to = to;
  }

  std::vector<StripLine> lines;
  std::size_t at = 0, next_span = 0;
  while (true) {
    const std::size_t nl = used.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? used.size() : nl;
    StripLine line;
    std::size_t pos = at;
    while (next_span < spans.size() && spans[next_span].first < end + 1) {
      const auto [from, to] = spans[next_span];
      if (to <= pos) {
        ++next_span;
        continue;
      }
      line.touched = true;
      if (from > pos) line.kept += used.substr(pos, std::min(from, end) - pos);
      pos = std::max(pos, std::min(to, end));
      if (to > end) break;  // the span goes on in the next line
      ++next_span;
    }
    if (pos < end) line.kept += used.substr(pos, end - pos);
    if (nl != std::string_view::npos && end > at && used[end - 1] == '\r' && line.kept.ends_with('\r'))
      line.kept.pop_back();
    // The line where an unfinished call was cut off was touched by it.
    if (cut && nl == std::string_view::npos) line.touched = true;
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  drop_wrappers(lines);

  std::string joined;
  bool any = false;
  for (std::size_t k = 0; k < lines.size();) {
    if (!lines[k].removed) {
      if (any) joined += '\n';
      joined += lines[k].kept;
      any = true;
      ++k;
      continue;
    }
    bool had_blank = false;
    std::size_t j = k;
    for (; j < lines.size() && lines[j].removed; ++j) had_blank = had_blank || (util::trim(lines[j].kept).empty() && !lines[j].touched);
    if (had_blank && any && j < lines.size()) joined += '\n';
    k = j;
  }
  return std::string(util::trim(joined));
}

}  // namespace agent
