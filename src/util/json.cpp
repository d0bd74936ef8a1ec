#include "util/json.hpp"

#include <unordered_set>

namespace util::json {

namespace {

std::string strip_exception_prefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

struct Frame {
  bool is_array = false;
  size_t index = 0;
  std::string pointer;
  std::string pending_key;
  std::unordered_set<std::string> keys;
};

}  // namespace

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

Result<Doc> parse_doc(std::string_view text) {
  Doc doc;
  std::vector<Frame> stack;
  auto child_pointer = [&]() -> std::string {
    if (stack.empty()) return "";
    const Frame& f = stack.back();
    return f.pointer + "/" + (f.is_array ? std::to_string(f.index) : pointer_segment(f.pending_key));
  };
  auto element_done = [&] {
    if (!stack.empty() && stack.back().is_array) ++stack.back().index;
  };
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        Frame f;
        f.is_array = ev == Json::parse_event_t::array_start;
        f.pointer = child_pointer();
        stack.push_back(std::move(f));
        break;
      }
      case Json::parse_event_t::key: {
        Frame& f = stack.back();
        std::string key = parsed.get<std::string>();
        if (!f.keys.insert(key).second) doc.dups.by_object[f.pointer].push_back(key);
        f.pending_key = std::move(key);
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        stack.pop_back();
        element_done();
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    doc.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::exception& e) {
    return fail(strip_exception_prefix(e.what()));
  }
  return doc;
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(strip_exception_prefix(e.what()));
  }
}

std::string dump(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

std::string dump(const OJson& v, int indent) {
  return v.dump(indent, ' ', false, OJson::error_handler_t::replace);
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
