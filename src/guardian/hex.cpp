#include "guardian/hex.hpp"

#include "util/ids.hpp"

namespace guardian {

std::string hex(std::span<const uint8_t> bytes) {
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex(std::string_view bytes) { return util::to_hex(bytes); }

}  // namespace guardian
