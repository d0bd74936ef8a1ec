#pragma once
// Per-tool invocation statistics ("tool_stats.json"). Several processes share the file: each
// update merges this process's increments into what the file holds, under the file lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/guarded.hpp"
#include "util/record_fields.hpp"

namespace state::toolstats {

inline constexpr size_t kRecent = 50;

struct ToolStat {
  std::vector<bool> recent;  // oldest first, at most kRecent
  uint64_t total = 0;
  uint64_t ok = 0;
  uint64_t fail = 0;
  uint64_t sum_ms = 0;
  std::string last_err;
  std::string last_used;
};

// This process's view: the statistics as last merged.
struct Table {
  std::unordered_map<std::string, ToolStat> stats;
};

// The statistics of a process and their file. Any thread.
class Store : public util::Guarded<Table> {
 public:
  // Reads "tool_stats.json" of `data_dir`; missing or unreadable: empty. Writes nothing.
  explicit Store(std::filesystem::path data_dir);

  // Records one invocation of tool `id`: under the file lock, takes what the file holds (other
  // processes' counts included), adds the outcome and writes the file; the statistics lock is
  // held only to change the table, not while reading or writing.
  void record(std::string_view id, bool ok, uint64_t ms, std::optional<std::string_view> err);

 private:
  std::filesystem::path path_;
};

// Summaries ("avg_ms", "fail", "id", "last_err", "last_used", "name", "ok", "recent_n",
// "recent_rate", "total"), most failures first, then most invocations. A tool is named by
// `names` (tool id → name, as registry::ToolStore::names gives it), else by its id.
nlohmann::json snapshot(const Table& table, const std::map<std::string, std::string>& names);

// Adds one outcome to an entry (the recent window keeps the last kRecent).
void apply(ToolStat& s, bool ok, uint64_t ms, std::optional<std::string_view> err, const std::string& now);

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
