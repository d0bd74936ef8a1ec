#pragma once
// Blocked-phrase matching that sees through spacing, letter case, zero-width and bidirectional
// format characters and full-width forms: text and phrases are both normalised, then compared
// as substrings. Pure functions, safe from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace security {

// The phrases that apply while the user has no blocked-word list of their own: 27 English, then
// 18 Chinese. Order matters: the first match is the one reported.
const std::vector<std::string>& builtin_blocked_phrases();

// Drops U+200B..U+200F, U+202A..U+202E and U+FEFF, folds U+FF01..U+FF5E to ASCII, drops every
// White_Space character (tested after folding) and lower-cases the rest, one character at a
// time with the full Unicode mapping. Invalid UTF-8 bytes count as U+FFFD.
std::string moderation_normalize(std::string_view text);

// The first entry of `phrases`, as written there, whose normalised form occurs in the
// normalised text; a phrase that normalises to nothing never matches.
std::optional<std::string> moderation_scan(std::string_view text, std::span<const std::string> phrases);

// moderation_scan over a text that arrives in pieces: each piece is normalised once and searched
// together with just enough of the text before it to catch a phrase across the boundary, so a
// long stream costs time in proportion to its length. One thread at a time.
class ModerationWatch {
 public:
  explicit ModerationWatch(std::span<const std::string> phrases);
  // The first phrase (list order) that the text so far holds and did not hold before this piece.
  std::optional<std::string> add(std::string_view piece);

 private:
  std::vector<std::pair<std::string, std::string>> phrases_;  // as written, normalised
  size_t keep_ = 0;  // bytes of normalised text a phrase may still need from earlier pieces
  std::string tail_;
};

}  // namespace security
