#include "audit/log.hpp"

#include "state/store_io.hpp"
#include "util/file_lock.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace audit {

std::vector<AuditEntry> merged(const Log& log, std::vector<AuditEntry> file) {
  std::vector<AuditEntry> out = log.cleared ? std::vector<AuditEntry>{} : std::move(file);
  std::erase_if(out, [&](const AuditEntry& e) { return log.deleted.contains(e.id); });
  std::set<std::string> present;
  for (const auto& e : out) present.insert(e.id);
  for (const auto& e : log.entries)
    if (log.pending.contains(e.id) && !present.contains(e.id)) out.push_back(e);
  if (out.size() > kMaxEntries) out.erase(out.begin(), out.begin() + static_cast<long>(out.size() - kMaxEntries));
  return out;
}

Store::Store(const std::filesystem::path& data_dir)
    : util::Guarded<Log>(Log{.entries = state::read_store<std::vector<AuditEntry>>(data_dir / "audit.json")}),
      path_(data_dir / "audit.json") {}

void Store::persist() {
  // The file lock puts the writes of every process, this one's included, in a row; the log's own
  // lock is held only to copy it and to take the outcome in.
  util::FileLock file_lock(path_);
  const auto stamp = state::file_stamp(path_);
  const Log seen = get();
  std::vector<AuditEntry> file;
  if (stamp && seen.written_mtime == stamp->mtime_ns && seen.written_inode == stamp->inode) {
    // Nobody wrote since our last write: the file holds our entries less the pending ones.
    for (const auto& e : seen.entries)
      if (!seen.pending.contains(e.id)) file.push_back(e);
  } else if (stamp) {
    file = state::read_store<std::vector<AuditEntry>>(path_);
  }
  auto out = merged(seen, std::move(file));
  if (auto r = util::write_atomic(path_, util::json::to_text(out)); !r) {
    util::log("{}", r.error());
    return;  // keep pending work for the next write
  }
  const auto written = state::file_stamp(path_);

  auto log = lock();
  if (written) {
    log->written_mtime = written->mtime_ns;
    log->written_inode = written->inode;
  }
  // A clear since the copy empties the file at the next write anyway.
  if (log->cleared && !seen.cleared) return;
  // Records added and removed since the copy stay as work for the next write.
  std::set<std::string> removed_since;
  for (const auto& id : log->deleted)
    if (!seen.deleted.contains(id)) removed_since.insert(id);
  std::erase_if(out, [&](const AuditEntry& e) { return removed_since.contains(e.id); });
  std::set<std::string> added_since;
  for (const auto& e : log->entries)
    if (log->pending.contains(e.id) && !seen.pending.contains(e.id)) {
      added_since.insert(e.id);
      out.push_back(e);
    }
  if (out.size() > kMaxEntries) {
    const auto drop = out.size() - kMaxEntries;
    for (size_t i = 0; i < drop; ++i) added_since.erase(out[i].id);
    out.erase(out.begin(), out.begin() + static_cast<long>(drop));
  }
  log->entries = std::move(out);
  log->pending = std::move(added_since);
  log->deleted = std::move(removed_since);
  log->cleared = false;
}

void Store::record(std::string_view actor, std::string_view action, std::string_view target,
                   util::json::Json detail, bool ok) {
  AuditEntry e{util::uuid_hyphenated(), util::now_ts(), std::string(actor), std::string(action),
               std::string(target), std::move(detail), ok};
  {
    auto log = lock();
    log->pending.insert(e.id);
    log->entries.push_back(std::move(e));
    if (log->entries.size() > kMaxEntries) {
      auto drop = log->entries.size() - kMaxEntries;
      for (size_t i = 0; i < drop; ++i) log->pending.erase(log->entries[i].id);
      log->entries.erase(log->entries.begin(), log->entries.begin() + static_cast<long>(drop));
    }
  }
  persist();
}

void Store::clear() {
  {
    auto log = lock();
    log->entries.clear();
    log->pending.clear();
    log->cleared = true;
  }
  persist();
}

bool Store::remove(std::string_view id) {
  {
    auto log = lock();
    auto n = std::erase_if(log->entries, [&](const AuditEntry& e) { return e.id == id; });
    if (n == 0) return false;
    log->pending.erase(std::string(id));
    log->deleted.insert(std::string(id));
  }
  persist();
  return true;
}

}  // namespace audit
