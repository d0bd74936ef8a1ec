#pragma once
// Unicode case mapping. Pure and safe on any thread.
#include <string>
#include <string_view>

namespace util {

// `s` in lower case by the full Unicode mapping, independent of the process locale (one
// character may become several, and a final capital sigma becomes "ς"). Invalid bytes become
// U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace util
