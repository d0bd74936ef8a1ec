#pragma once
// Per-tool invocation statistics ("tool_stats.json"). Several processes share the file: each
// write merges this process's increments, and every process's journaled ones
// ("tool_stats.json.journal"), into what the file holds, under the file lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/journal.hpp"
#include "util/fs.hpp"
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

// One invocation as the journal keeps it until it is in the file. `rid` tells a record apart
// from the same one read twice.
struct StatRecord {
  std::string rid;
  std::string id;  // tool id
  bool ok = true;
  uint64_t ms = 0;
  std::optional<std::string> err;
  std::string at;  // local time of the invocation
};

// This process's view: the statistics as last merged, with the journal and its own records.
struct Table {
  std::unordered_map<std::string, ToolStat> stats;
  // This process's records not yet known to be in the file; `journaled` unless the journal
  // could not take it, in which case only this process can bring it to the file.
  struct Own {
    StatRecord rec;
    bool journaled = true;
  };
  std::vector<Own> own;
  // Ids of the journal records the last write counted in, so that a record it read from the
  // journal before memory took it is not counted twice.
  std::unordered_set<std::string> merged_ids;
  std::chrono::steady_clock::time_point last_write{};
  uint64_t writes = 0;
  // The file as this view last read or wrote it; another stamp means another process wrote.
  std::optional<util::FileStamp> seen;
};

// The records of a journal's text, in order; lines that do not read are skipped.
std::vector<StatRecord> read_journal(std::string_view text, size_t* bad = nullptr);

// The statistics of a process and their file. Each invocation goes to the journal beside the
// file at once; the file itself is rewritten at most every kWriteInterval, and by flush(). Any
// thread.
class Store : public util::Guarded<Table> {
 public:
  static constexpr std::chrono::milliseconds kWriteInterval{500};

  // Reads "tool_stats.json" of `data_dir` and folds in its journal; missing or unreadable:
  // empty. Writes nothing.
  explicit Store(std::filesystem::path data_dir);
  // Writes what is still deferred.
  ~Store();

  // Records one invocation of tool `id`: in memory and the journal now, in the file with the
  // next write, which adds it to what the file holds (other processes' counts included).
  void record(std::string_view id, bool ok, uint64_t ms, std::optional<std::string_view> err);
  // Writes the statistics now: the file under its lock, plus every journaled record.
  void persist();
  // Writes when this process has records not yet in the file or the journal holds any.
  void flush();
  // Whether flush() has anything to write.
  bool flush_due();
  // Folds in what other processes (the worker above all) recorded since this view last merged:
  // a journal that holds records, or a file that another process wrote. Writes only then.
  void refresh();

  uint64_t writes() { return get().writes; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<state::Journal> journal_;
  std::mutex persist_mu_;
  std::atomic<uint64_t> merges_{0};  // writes that replaced the statistics; changed under the lock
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

template <>
struct util::json::Record<state::toolstats::StatRecord> {
  using T = state::toolstats::StatRecord;
  static constexpr std::string_view name = "StatRecord";
  static constexpr auto fields =
      std::tuple{field("rid", &T::rid), field("id", &T::id),   field("ok", &T::ok),
                 field("ms", &T::ms),   field("err", &T::err, kSkipIfNone | kDefault), field("at", &T::at)};
};
