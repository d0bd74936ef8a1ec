#pragma once
// The messages of the upload limits (see Limits in extract.hpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace extract {

// "50 MB" for a whole number of MiB, else "{} 字节".
std::string limit_text(std::size_t bytes);

std::string input_too_large(std::size_t limit);
std::string member_too_large(std::string_view member, std::size_t limit);
std::string unpacked_too_large(std::size_t limit);
std::string text_too_long(std::size_t limit);

}  // namespace extract
