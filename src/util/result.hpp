#pragma once
// Fallible operations return Result<T>: the value, or the message that the user or the model
// sees, verbatim. No exception crosses a module boundary.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return fail("HTTP {}: {}", code, body);`
template <class... Args>
[[nodiscard]] inline std::unexpected<std::string> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(f, std::forward<Args>(args)...));
}
[[nodiscard]] inline std::unexpected<std::string> fail(std::string msg) {
  return std::unexpected<std::string>(std::move(msg));
}
