#include "util/time.hpp"

#include <ctime>
#include <optional>

namespace util {

std::string format_local(std::chrono::system_clock::time_point t, std::string_view fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string f(fmt);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, f.c_str(), &tm);
  return std::string(buf, n);
}

std::string now_ts() {
  // Many records share a second: each thread keeps the text of the last one.
  thread_local std::time_t last_secs = -1;
  thread_local std::string last_text;
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (secs != last_secs) {
    last_text = format_local(std::chrono::system_clock::from_time_t(secs));
    last_secs = secs;
  }
  return last_text;
}

std::string now_local(std::string_view fmt) { return format_local(std::chrono::system_clock::now(), fmt); }

std::optional<std::chrono::system_clock::time_point> parse_ts(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace util
