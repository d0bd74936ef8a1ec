#pragma once
// The application's version, as reported to peers (MCP handshakes, HTTP API, updates). Its one
// source is project() in CMakeLists.txt, which the build passes in as QAV_VERSION.
#include <string_view>

namespace app {

inline constexpr std::string_view kVersion = QAV_VERSION;
inline constexpr std::string_view kName = "QAV";

}  // namespace app
