#include "state/toolstat.hpp"

#include <algorithm>

#include "state/store_io.hpp"
#include "util/file_lock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace state::toolstats {

void apply(ToolStat& s, bool ok, uint64_t ms, std::optional<std::string_view> err, const std::string& now) {
  s.recent.push_back(ok);
  if (s.recent.size() > kRecent) s.recent.erase(s.recent.begin(), s.recent.end() - kRecent);
  s.total += 1;
  if (ok) {
    s.ok += 1;
  } else {
    s.fail += 1;
    if (err) s.last_err = std::string(util::cut_chars(*err, 200));
  }
  s.sum_ms += ms;
  s.last_used = now;
}

Store::Store(std::filesystem::path data_dir)
    : util::Guarded<Table>(Table{read_store<std::unordered_map<std::string, ToolStat>>(data_dir / "tool_stats.json")}),
      path_(data_dir / "tool_stats.json") {}

void Store::record(std::string_view id, bool ok, uint64_t ms, std::optional<std::string_view> err) {
  const std::string now = util::now_ts();
  // Statistics are whole-file; other processes' counts are taken from the file under its lock,
  // so this update adds to them instead of writing over them. The file lock also puts this
  // process's own updates in a row.
  util::FileLock file(path_);
  std::optional<std::unordered_map<std::string, ToolStat>> on_disk;
  if (std::filesystem::exists(path_)) on_disk = read_store<std::unordered_map<std::string, ToolStat>>(path_);
  std::string text;
  {
    auto table = lock();
    if (on_disk) table->stats = std::move(*on_disk);
    apply(table->stats[std::string(id)], ok, ms, err, now);
    text = util::json::to_text(table->stats);
  }
  if (auto r = util::write_atomic(path_, text); !r) util::log("{}", r.error());
}

nlohmann::json snapshot(const Table& table, const std::map<std::string, std::string>& names) {
  using util::json::Json;
  std::vector<Json> out;
  for (const auto& [id, s] : table.stats) {
    auto named = names.find(id);
    const std::string& name = named != names.end() ? named->second : id;
    Json j = Json::object();
    j["avg_ms"] = s.total == 0 ? 0 : s.sum_ms / s.total;
    j["fail"] = s.fail;
    j["id"] = id;
    j["last_err"] = s.last_err;
    j["last_used"] = s.last_used;
    j["name"] = name;
    j["ok"] = s.ok;
    j["recent_n"] = s.recent.size();
    if (s.recent.empty()) {
      j["recent_rate"] = nullptr;
    } else {
      auto good = std::count(s.recent.begin(), s.recent.end(), true);
      j["recent_rate"] = static_cast<double>(good) / static_cast<double>(s.recent.size());
    }
    j["total"] = s.total;
    out.push_back(std::move(j));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    if (a["fail"] != b["fail"]) return a["fail"].get<uint64_t>() > b["fail"].get<uint64_t>();
    return a["total"].get<uint64_t>() > b["total"].get<uint64_t>();
  });
  return Json(out);
}

}  // namespace state::toolstats
