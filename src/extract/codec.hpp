#pragma once
// Strict decoders for upload content.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace extract {

// Standard Base64 (RFC 4648 alphabet), padding required and canonical, unused bits of the last
// symbol zero. Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::string> decode_base64(std::string_view text);

// The first UTF-8 fault in `bytes`, if any: "invalid utf-8 sequence of {n} bytes from index {i}"
// or, when the input ends inside a character, "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_fault(std::string_view bytes);

// The same check over a text that arrives in pieces; indices count from the first piece.
class Utf8Check {
 public:
  // false once a fault has been found (see fault()).
  bool feed(std::string_view piece);
  // Call after the last piece: an unfinished character at the end is a fault too.
  void finish();
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  std::string carry_;       // the start of a character cut by the end of the last piece
  std::size_t offset_ = 0;  // index of carry_[0], or of the next piece when carry_ is empty
  std::optional<std::string> fault_;
};

}  // namespace extract
