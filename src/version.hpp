#pragma once
// The application's version, as reported to peers (MCP handshakes, HTTP API, updates).
#include <string_view>

namespace app {

inline constexpr std::string_view kVersion = "0.6.22";
inline constexpr std::string_view kName = "QAV";

}  // namespace app
