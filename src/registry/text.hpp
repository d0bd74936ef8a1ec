#pragma once
#include <string>
#include <string_view>

namespace registry {

// Cuts a text longer than `max_bytes` at a character boundary and appends "…".
std::string safe_trunc(std::string_view text, size_t max_bytes);

}  // namespace registry
