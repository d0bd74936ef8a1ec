#pragma once
// JSON on nlohmann-json. Free-form values are `Json` (object keys sorted); records are written
// as `OJson` so that stored files keep the record's declared key order.
//
// Text is read by the pull reader of json_reader.hpp, which never builds more than the caller
// asks for and limits nesting: values are later copied, compared and dumped by recursive code, so
// text nested deeper than the limit is an error instead of a crash or gigabytes of memory.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Nesting limits: requests and answers of other programs, and the files of the data directory.
inline constexpr size_t kOutsideDepth = 128;
inline constexpr size_t kStoreDepth = 512;

// Keys given more than once, by the JSON pointer of the object that holds them, in document order.
struct Dups {
  std::unordered_map<std::string, std::vector<std::string>> by_object;
  bool empty() const { return by_object.empty(); }
};

struct Doc {
  Json value;
  Dups dups;
};

// Parses one JSON text from outside (nothing but white space may follow the value), failing on
// text nested deeper than `max_depth` arrays and objects. A repeated key keeps its last value.
Result<Json> parse_limited(std::string_view text, size_t max_depth);

// parse_limited of a text its caller is done with: the text is let go before the tree is built,
// so that a large one (a request with pictures) is not held twice, as text and as tree.
Result<Json> parse_taking(std::string&& text, size_t max_depth);

// parse_limited with the store limit.
Result<Json> parse(std::string_view text);

// As parse(), also noting repeated keys.
Result<Doc> parse_doc(std::string_view text, size_t max_depth = kStoreDepth);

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
