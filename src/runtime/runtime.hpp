#pragma once
// A detected or manually added interpreter or compiler ("runtimes.json").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/record_fields.hpp"

namespace runtime {

struct Runtime {
  std::string id;
  std::string name;
  std::string path;
  std::string version;
  std::string lang;
  std::string mode;
  std::vector<std::string> run_args;
  bool manual = false;
  bool enabled = true;
};

// The runtimes found on this machine, in detection order.
std::vector<Runtime> detect();

// A copy of the runtime with exactly this id; for "py" with no such runtime, the first whose
// lang is "py".
std::optional<Runtime> get(const std::vector<Runtime>& list, std::string_view id);

}  // namespace runtime

template <>
struct util::json::Record<runtime::Runtime> {
  using T = runtime::Runtime;
  static constexpr std::string_view name = "Runtime";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("name", &T::name),         field("path", &T::path),
      field("version", &T::version), field("lang", &T::lang),         field("mode", &T::mode),
      field("run_args", &T::run_args), field("manual", &T::manual), field("enabled", &T::enabled)};
};
