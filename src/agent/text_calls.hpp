#pragma once
// The text tool protocol: in compatibility mode the model writes its tool calls into the reply
// as JSON ([{"tool": name, "params": {...}}, ...]). Models follow that loosely (code fences,
// single objects, "name"/"arguments" or a nested "function", arguments as a JSON string, curly
// quotes, full-width punctuation, trailing commas, replies cut off inside the JSON), so this is
// a tolerant reader that brings every call into the canonical shape {"params": ..., "tool": ...},
// and the writer of the visible text (what the session stores and the front ends show).
//
// Every function is pure: no state, no locks, no errors; any thread, any bytes. Offsets are byte
// offsets; every byte the scanners test is ASCII, so on UTF-8 input every offset returned lies
// on a character boundary.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/records.hpp"

namespace agent {

using util::json::Json;

// An object found in a text: the value as the model wrote it, and its byte span [start, end).
struct FoundObject {
  Json value;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The tool calls of a reply in canonical shape, in the order found, or nothing (never an empty
// list). Tried in turn on the text and then on its repaired copy: a JSON array in the text
// first, then the call objects standing in it.
std::optional<std::vector<Json>> parse_tool_calls(std::string_view text);

// The text with curly quotes, apostrophe-quoted strings, full-width colons and commas and
// trailing commas outside strings turned into JSON; nothing when the result does not end outside
// every string with its brackets balanced. An apostrophe opens a string only right after '{',
// '[', ':' or ',' (white space between allowed), so contractions in prose stay as they are.
std::optional<std::string> repair_tool_json(std::string_view text);

// The objects of the text that parse as JSON and are calls, in text order, never overlapping;
// objects nested in a found one are not reported. The search ends at a '{' that never closes.
std::vector<FoundObject> find_tool_objects(std::string_view text);

// The name (trimmed, never empty) and the arguments of one call as the model wrote it, or nothing
// when the value is no call. The name comes from the first present of "tool", "name",
// "function"."name"; the arguments from "params", "arguments", "function"."arguments": null or
// absent give {}, a string is read as JSON and used when it is an object, else {"input": string}.
std::optional<std::pair<std::string, Json>> normalize_tool_call(const Json& value);

// The calls among `values` in canonical shape, in order; the others are dropped one by one.
std::vector<Json> normalize_calls(std::span<const Json> values);

// Canonical calls as native calls: ids "txt-0", "txt-1", ... by position, the name from "tool"
// ("" when it is not a string), a copy of "params" ({} when absent).
std::vector<ai::NativeToolCall> text_calls_to_native(std::span<const Json> calls);

// Where a call object that the reply never finishes begins ('{"tool"'), or the '[' that opens
// its array. Only text after the last complete call object counts, so prose with a stray brace
// after a call is not taken for an unfinished call.
std::optional<std::size_t> find_unterminated_tool_json(std::string_view text);

// The text without "<think>"..."</think>" blocks; an unclosed "<think>" drops the rest, a
// "</think>" without an opening tag is removed alone. Not trimmed.
std::string strip_think_blocks(std::string_view text);

// The text without its tool-call JSON, code-fence lines, leftover bracket and tool-call tag
// lines and repeated blank lines, trimmed. A reply that is one array of calls becomes empty.
std::string strip_tool_json(std::string_view text);

// What the session stores and the front ends show of a reply.
inline std::string visible_text(std::string_view reply) { return strip_tool_json(strip_think_blocks(reply)); }

}  // namespace agent
