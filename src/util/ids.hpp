#pragma once
// Identifiers and random tokens, all from the kernel's cryptographic generator (getrandom).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// A random version-4 UUID as 32 lower-case hex digits ("3f2b...").
std::string uuid_simple();

// A random version-4 UUID in hyphenated form ("3f2b1c4d-....-4...-....-............").
std::string uuid_hyphenated();

// `n` random bytes.
std::vector<unsigned char> random_bytes(size_t n);

// `n` random bytes written as 2n lower-case hex digits; tokens use n = 32.
std::string random_hex(size_t n = 32);

// Lower-case hex of the given bytes, two digits per byte.
std::string to_hex(std::string_view bytes);

// Uniform random integer in [lo, hi].
uint64_t random_range(uint64_t lo, uint64_t hi);

}  // namespace util
