#include "util/ids.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace util {

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // The generator only fails when the system has no entropy source at all.
    throw std::runtime_error("random generator unavailable");
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_hex(size_t n) {
  auto b = random_bytes(n);
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

static std::vector<unsigned char> uuid_bytes() {
  auto b = random_bytes(16);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

std::string uuid_simple() {
  auto b = uuid_bytes();
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string uuid_hyphenated() {
  std::string h = uuid_simple();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

uint64_t random_range(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo + 1;
  uint64_t v = 0;
  auto b = random_bytes(8);
  for (unsigned char c : b) v = (v << 8) | c;
  return span == 0 ? v : lo + v % span;
}

}  // namespace util
