#pragma once
// Per-tool invocation statistics ("tool_stats.json").
#include <cstdint>
#include <string>
#include <vector>

#include "util/record.hpp"

namespace state::toolstats {

struct ToolStat {
  std::vector<bool> recent;  // oldest first, at most 50
  uint64_t total = 0;
  uint64_t ok = 0;
  uint64_t fail = 0;
  uint64_t sum_ms = 0;
  std::string last_err;
  std::string last_used;
};

}  // namespace state::toolstats

template <>
struct util::json::Record<state::toolstats::ToolStat> {
  using T = state::toolstats::ToolStat;
  static constexpr std::string_view name = "ToolStat";
  static constexpr auto fields =
      std::tuple{field("recent", &T::recent, kDefault),     field("total", &T::total, kDefault),
                 field("ok", &T::ok, kDefault),             field("fail", &T::fail, kDefault),
                 field("sum_ms", &T::sum_ms, kDefault),     field("last_err", &T::last_err, kDefault),
                 field("last_used", &T::last_used, kDefault)};
};
