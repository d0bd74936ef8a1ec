#pragma once
// SHA-256, HMAC-SHA256 and Base64 on OpenSSL's libcrypto, opened on first use. Pure functions,
// safe from any thread; only Base64 decoding can fail (on text that is not standard padded
// Base64).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace security {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of the bytes.
Digest sha256(std::string_view bytes);

// HMAC-SHA256 (RFC 2104): a key longer than the 64-byte block is first replaced by its digest.
Digest hmac_sha256(std::string_view key, std::string_view message);

// The digest's bytes as a byte string (for hashing them further or hex-encoding a prefix).
inline std::string_view bytes_of(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// Whether two secrets are equal. Texts of different lengths differ at once; texts of equal length
// are compared over every byte without an early exit, so the time taken does not reveal where
// they first differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Standard Base64 with "=" padding (RFC 4648).
std::string base64_encode(std::string_view bytes);

// Strict inverse of base64_encode: no white space, padding only at the end, length a multiple of 4.
Result<std::string> base64_decode(std::string_view text);

}  // namespace security
