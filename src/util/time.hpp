#pragma once
// Wall-clock strings in local time, and monotonic helpers for deadlines.
#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// The program's timestamp form: local time as "%Y-%m-%d %H:%M:%S".
inline constexpr std::string_view kTimestampFormat = "%Y-%m-%d %H:%M:%S";

// Formats a wall-clock instant in local time with strftime directives.
std::string format_local(std::chrono::system_clock::time_point t, std::string_view fmt = kTimestampFormat);

// Now, as "%Y-%m-%d %H:%M:%S" in local time.
std::string now_ts();

// Now, as local time with the given strftime directives.
std::string now_local(std::string_view fmt);

// Parses "%Y-%m-%d %H:%M:%S" as local time; nullopt when the text does not match exactly.
std::optional<std::chrono::system_clock::time_point> parse_ts(std::string_view text);

// Seconds and milliseconds since the Unix epoch.
int64_t unix_seconds();
int64_t unix_millis();

using SteadyClock = std::chrono::steady_clock;

}  // namespace util
