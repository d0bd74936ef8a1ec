#include "state/toolstat.hpp"

#include <algorithm>
#include <unordered_set>

#include "state/store_io.hpp"
#include "util/file_lock.hpp"
#include "util/ids.hpp"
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

std::vector<StatRecord> read_journal(std::string_view text, size_t* bad) {
  std::vector<StatRecord> out;
  for (auto line : journal_lines(text)) {
    if (auto r = util::json::from_text<StatRecord>(line)) out.push_back(std::move(*r));
    else if (bad) ++*bad;
  }
  return out;
}

namespace {

using Map = std::unordered_map<std::string, ToolStat>;

void apply_record(Map& m, const StatRecord& r) {
  std::optional<std::string_view> err;
  if (r.err) err = *r.err;
  apply(m[r.id], r.ok, r.ms, err, r.at);
}


}  // namespace

Store::Store(std::filesystem::path data_dir)
    : path_(data_dir / "tool_stats.json"), journal_(std::make_unique<Journal>(data_dir / "tool_stats.json")) {
  auto seen = util::file_stamp(path_);
  auto stats = read_store<Map>(path_);
  // What a process that ended without writing the file left in the journal.
  for (const auto& r : read_journal_records(*journal_, nullptr, read_journal)) apply_record(stats, r);
  auto t = lock();
  t->stats = std::move(stats);
  t->last_write = std::chrono::steady_clock::now();
  t->seen = seen;
}

Store::~Store() { flush(); }

void Store::record(std::string_view id, bool ok, uint64_t ms, std::optional<std::string_view> err) {
  StatRecord rec{util::uuid_simple(), std::string(id), ok, ms, err ? std::optional<std::string>(std::string(*err)) : std::nullopt,
                 util::now_ts()};
  // One write, no flush: a killed process still leaves the record for the next merge or load.
  const uint64_t merges_before = merges_.load(std::memory_order_acquire);
  const bool journaled = journal_->append(util::json::to_text(rec));
  bool due = false;
  {
    auto t = lock();
    // A write since the line went out may have counted it from the journal already.
    if (merges_.load(std::memory_order_relaxed) != merges_before && t->merged_ids.contains(rec.rid)) return;
    apply_record(t->stats, rec);
    t->own.push_back({std::move(rec), journaled});
    due = std::chrono::steady_clock::now() - t->last_write >= kWriteInterval;
  }
  if (due) persist();
}

void Store::persist() {
  // Statistics are whole-file: other processes' counts are taken from the file and the journal
  // under the file lock, so this write adds to them instead of writing over them.
  std::lock_guard one(persist_mu_);
  util::FileLock file(path_);
  size_t folded_length = 0;
  auto journal = read_journal_records(*journal_, &folded_length, read_journal);
  const std::vector<Table::Own> mine = get().own;
  Map out;
  if (std::filesystem::exists(path_)) out = read_store<Map>(path_);
  std::unordered_set<std::string> folded;
  for (const auto& r : journal)
    if (folded.insert(r.rid).second) apply_record(out, r);
  // Journaled records of this process that the journal no longer holds were folded in by
  // another process already; only those the journal never took come from memory.
  for (const auto& o : mine)
    if (!o.journaled && folded.insert(o.rec.rid).second) apply_record(out, o.rec);
  util::FileStamp written;
  if (auto r = util::write_atomic(path_, util::json::to_text(out), util::kSecretFileMode, &written); !r) {
    util::log("{}", r.error());
    return;  // the journal and this process's records wait for the next write
  }
  journal_->drop_front(folded_length);
  // Records journaled since the read above, by any process, stay in the view.
  auto later = read_journal_records(*journal_, nullptr, read_journal);
  std::unordered_set<std::string> later_ids;
  for (const auto& r : later) later_ids.insert(r.rid);
  std::unordered_set<std::string> seen;
  for (const auto& o : mine) seen.insert(o.rec.rid);

  auto t = lock();
  t->writes += 1;
  t->last_write = std::chrono::steady_clock::now();
  t->seen = written;
  // What is left of this process's own: records made since the copy and not folded in.
  std::erase_if(t->own, [&](const Table::Own& o) { return seen.contains(o.rec.rid) || folded.contains(o.rec.rid); });
  for (const auto& r : later)
    if (!folded.contains(r.rid)) apply_record(out, r);
  for (const auto& o : t->own)
    if (!later_ids.contains(o.rec.rid)) apply_record(out, o.rec);
  t->stats = std::move(out);
  later_ids.merge(folded);
  t->merged_ids = std::move(later_ids);
  merges_.fetch_add(1, std::memory_order_release);
}

bool Store::flush_due() { return !get().own.empty() || journal_->size() != 0; }

void Store::flush() {
  if (flush_due()) persist();
}

void Store::refresh() {
  if (flush_due() || util::file_stamp(path_) != get().seen) persist();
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
