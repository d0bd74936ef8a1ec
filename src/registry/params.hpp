#pragma once
// How built-in tools read their parameters. A parameter is looked up by its exact key; a value of
// another JSON type than the one asked for counts as missing, and nothing is converted (a number
// written as text is no count, the text "true" is no flag). A parameter object that is not a JSON
// object has no parameters. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace registry::params {

using util::json::Json;

// The string value of `key`; null when it is missing or not a string.
const std::string* text(const Json& params, std::string_view key);

// The string value of `key`, or `fallback` when it is missing or not a string.
std::string text_or(const Json& params, std::string_view key, std::string_view fallback = {});

// The string value of `key` trimmed of Unicode white space; none when missing or blank.
std::optional<std::string> nonblank(const Json& params, std::string_view key);

// True only for the JSON literal true.
bool flag(const Json& params, std::string_view key);

// A count: a JSON integer from 0 to 2^64-1. Negative and fractional numbers are missing.
std::optional<uint64_t> count(const Json& params, std::string_view key);

// A signed count: a JSON integer from -2^63 to 2^63-1. Fractional numbers are missing.
std::optional<int64_t> signed_count(const Json& params, std::string_view key);

// The array value of `key`; null when it is missing or not an array.
const Json* array(const Json& params, std::string_view key);

}  // namespace registry::params
