#pragma once
// The application's version, as reported to peers (MCP handshakes, HTTP API, updates). Its one
// source is project() in CMakeLists.txt, which the build passes in as QAV_VERSION.
#include <string_view>

namespace app {

inline constexpr std::string_view kVersion = QAV_VERSION;
inline constexpr std::string_view kName = "QAV";
// The reverse-DNS application identifier: the default data folder's name, the window's program
// name and class, and the StartupWMClass of every desktop entry (scripts/package.sh reads it
// from here). Data folders of earlier versions carry this name, so it never changes.
inline constexpr std::string_view kIdentifier = "org.qav.app";

}  // namespace app
