#pragma once
// Lower-case hexadecimal of raw bytes, the form every digest, key and signature takes in text.
// Pure and thread-safe; never fails.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace guardian {

// Two lower-case digits per byte, most significant first, in byte order ("" for no bytes).
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view bytes);

}  // namespace guardian
