#pragma once
// Diagnostics on standard error. Every line carries a prefix: "[QAV] " for the program,
// "[config] " for the configuration store. One write per line so lines of threads do not mix.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace util {

void write_stderr_line(std::string_view prefix, std::string_view text);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  write_stderr_line("[QAV] ", fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void log_config(fmt::format_string<Args...> f, Args&&... args) {
  write_stderr_line("[config] ", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
