#include "util/json.hpp"

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace util::json {

std::string pointer_segment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

Result<Json> parse_limited(const Text& text, size_t max_depth) {
  Reader r(text, max_depth);
  Json out;
  if (auto s = r.value(out); !s) return fail(std::move(s.error().message));
  if (auto s = r.finish(); !s) return fail(std::move(s.error().message));
  return out;
}

Result<Json> parse_limited(std::string_view text, size_t max_depth) { return parse_limited(Text::copy(text), max_depth); }

Result<Json> parse_taking(std::string&& text, size_t max_depth) {
  Text t = Text::copy(text);
  std::string().swap(text);
  return parse_limited(t, max_depth);
}

Result<Json> parse(std::string_view text) { return parse_limited(text, kStoreDepth); }

Result<Doc> parse_doc(std::string_view text, size_t max_depth) {
  Text t = Text::copy(text);
  Reader r(t, max_depth);
  Doc doc;
  if (auto s = r.value(doc.value, &doc.dups); !s) return fail(std::move(s.error().message));
  if (auto s = r.finish(); !s) return fail(std::move(s.error().message));
  return doc;
}

std::string dump(const Json& v, int indent) {
  if (indent >= 0) return v.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  dump_compact_into(out, v);
  return out;
}

std::string dump(const OJson& v, int indent) {
  if (indent >= 0) return v.dump(indent, ' ', false, OJson::error_handler_t::replace);
  std::string out;
  dump_compact_into(out, v);
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", dump(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace util::json
