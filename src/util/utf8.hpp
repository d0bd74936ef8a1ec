#pragma once
// UTF-8 text helpers. "Characters" are Unicode scalar values (code points). Every function
// accepts any bytes; cuts never split a multi-byte sequence of valid input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The longest prefix of `s` that is at most `max_bytes` bytes and ends on a character boundary.
std::string_view cut_bytes(std::string_view s, size_t max_bytes);

// As cut_bytes, with `ellipsis` appended when something was cut (the ellipsis does not count
// against the limit).
std::string cut_bytes_ellipsis(std::string_view s, size_t max_bytes, std::string_view ellipsis = "…");

// Number of characters (code points; each invalid byte counts as one).
size_t char_count(std::string_view s);

// The first `n` characters of `s`.
std::string_view cut_chars(std::string_view s, size_t n);

// As cut_chars, with `ellipsis` appended when something was cut.
std::string cut_chars_ellipsis(std::string_view s, size_t n, std::string_view ellipsis = "…");

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes `s`, replacing each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view s);

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims ASCII and Unicode white space at both ends.
std::string_view trim(std::string_view s);

// The pieces of a list typed as one text, split at ",", ";", "，" and "；" (empty pieces kept).
std::vector<std::string> split_list_text(std::string_view s);

// Trims Unicode white space at the end only.
std::string_view trim_end(std::string_view s);

// Trims Unicode white space at the start only.
std::string_view trim_start(std::string_view s);

// ASCII lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view s);

// Appends the UTF-8 encoding of code point `cp`.
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `i` (advancing `i`); invalid bytes give U+FFFD and advance by one
// maximal invalid subsequence.
char32_t next_char(std::string_view s, size_t& i);

}  // namespace util
