#pragma once
// The application's version, as reported to peers (MCP handshakes, HTTP API, updates). Its one
// source is project() in CMakeLists.txt, which the build passes in as QAV_VERSION.
#include <string_view>

namespace app {

inline constexpr std::string_view kVersion = QAV_VERSION;
inline constexpr std::string_view kName = "QAV";
// The reverse-DNS application identifier (the GTK application id, the default data folder's name).
inline constexpr std::string_view kIdentifier = "app.qav.desktop";

}  // namespace app
