// Fuzz target: HPACK header blocks. The input (after its first byte) is one header block, sent
// for two requests one after the other (the second sees the dynamic table the first left), each
// split into a HEADERS frame and CONTINUATION frames of a size the first byte chooses.
#include <cstdint>
#include <string>
#include <string_view>

#include "h2_harness.hpp"

namespace {

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24 & 0x7f);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

// A header block as a HEADERS frame and its CONTINUATION frames of `piece` bytes each.
std::string headers(uint32_t stream, std::string_view block, size_t piece) {
  constexpr uint8_t kHeaders = 1, kContinuation = 9, kEndStream = 1, kEndHeaders = 4;
  std::string out;
  bool first = true;
  do {
    const std::string_view part = block.substr(0, piece);
    block.remove_prefix(part.size());
    const uint8_t flags = static_cast<uint8_t>((first ? kEndStream : 0) | (block.empty() ? kEndHeaders : 0));
    out += frame(first ? kHeaders : kContinuation, flags, stream, part);
    first = false;
  } while (!block.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 64;  // up to 16 KiB, the frame limit
  const std::string_view block(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes(fuzz_h2::kPreface);
  bytes += frame(4, 0, 0, "");  // SETTINGS
  bytes += headers(1, block, piece);
  bytes += headers(3, block, piece);
  fuzz_h2::serve(bytes);
  return 0;
}
