#pragma once
// Small URL helpers of the HTTP server: splitting a request target, percent-decoding, the query
// map and a UTF-8 check. No Beast here; cheap to include.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Percent-decodes `s`. An escape that is not "%" followed by two hexadecimal digits is kept as
// written (lenient, as browsers and form decoders are). With `plus_as_space`, "+" becomes a blank
// (application/x-www-form-urlencoded, used for query strings).
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Percent-encodes every byte outside the unreserved set (ALPHA / DIGIT / "-" / "." / "_" / "~")
// and the bytes of `also_keep`.
std::string percent_encode(std::string_view s, std::string_view also_keep = {});

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// The path and query of a request target. An origin-form target "/a/b?x=1" gives ("/a/b",
// "x=1"); an absolute-form target "http://host:1/a?x" gives ("/a", "x"); "*" and an empty path
// give "/" (the query stays empty when there is no "?"). A fragment ("#...") is dropped.
struct TargetParts {
  std::string path;
  std::string query;
  bool has_query = false;
};
TargetParts split_target(std::string_view target);

// Splits a query string at "&" into decoded (name, value) pairs in order; a piece without "="
// gives an empty value, empty pieces are skipped. Names and values are form-decoded ("+" is a
// blank, %XX escapes). Bytes that do not form UTF-8 are kept as they are.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// The query as a map; of repeated names the first occurrence wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// Case-insensitive ASCII comparison, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace net
