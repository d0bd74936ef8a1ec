#pragma once
// JSON on nlohmann-json. Free-form values are `Json` (object keys sorted); records are written
// as `OJson` so that stored files keep the record's declared key order.
//
// nlohmann keeps the last of two equal keys silently, so parse_doc() also records, for every
// object of the document, the keys that occur more than once; the record reader (record.hpp)
// turns a repeated record key into "duplicate field `k`" while free-form maps keep the last value.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Keys given more than once, by the JSON pointer of the object that holds them, in document order.
struct Dups {
  std::unordered_map<std::string, std::vector<std::string>> by_object;
  bool empty() const { return by_object.empty(); }
};

struct Doc {
  Json value;
  Dups dups;
};

// Parses one JSON text (nothing but white space may follow the value), noting repeated keys.
Result<Doc> parse_doc(std::string_view text);

// Parses one JSON text; a repeated key keeps its last value.
Result<Json> parse(std::string_view text);

// Compact (indent < 0) or pretty (2 for the stores) text. Invalid UTF-8 inside strings is
// replaced instead of failing, so dumping never throws.
std::string dump(const Json& v, int indent = -1);
std::string dump(const OJson& v, int indent = -1);

// How the record reader describes a value it did not expect: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& v);

// Escapes a key for use as one JSON-pointer segment.
std::string pointer_segment(std::string_view key);

}  // namespace util::json
