#include "audit/log.hpp"

#include <unordered_set>

#include "state/store_io.hpp"
#include "util/file_lock.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace audit {

namespace {

void cap(std::vector<AuditEntry>& v) {
  if (v.size() > kMaxEntries) v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - kMaxEntries));
}

// Appends the entries of `more` whose id `present` lacks.
void add_new(std::vector<AuditEntry>& out, std::unordered_set<std::string>& present, const std::vector<AuditEntry>& more) {
  for (const auto& e : more)
    if (present.insert(e.id).second) out.push_back(e);
}


}  // namespace

std::vector<AuditEntry> read_journal(std::string_view text, size_t* bad) {
  std::vector<AuditEntry> out;
  for (auto line : state::journal_lines(text)) {
    if (auto e = util::json::from_text<AuditEntry>(line)) out.push_back(std::move(*e));
    else if (bad) ++*bad;
  }
  return out;
}

std::vector<AuditEntry> merged(const Log& log, std::vector<AuditEntry> file, const std::vector<AuditEntry>& journal) {
  // A clear here drops what the file and the journal held before it; the records made since
  // are the pending ones.
  std::vector<AuditEntry> out = log.cleared ? std::vector<AuditEntry>{} : std::move(file);
  std::unordered_set<std::string> present;
  for (const auto& e : out) present.insert(e.id);
  if (!log.cleared) {
    add_new(out, present, journal);
  } else {
    for (const auto& e : journal)  // of the journal, only this process's records made since
      if (log.pending.contains(e.id) && present.insert(e.id).second) out.push_back(e);
  }
  // Own records reach the file through the journal; a journaled one that is gone from it was
  // folded in by another process (and may have been deleted or cut since). Only records that
  // the journal never took come from memory.
  for (const auto& e : log.entries)
    if (log.unjournaled.contains(e.id) && present.insert(e.id).second) out.push_back(e);
  std::erase_if(out, [&](const AuditEntry& e) { return log.deleted.contains(e.id) || log.gone.contains(e.id); });
  cap(out);
  return out;
}

Store::Store(const std::filesystem::path& data_dir)
    : path_(data_dir / "audit.json"), journal_(std::make_unique<state::Journal>(data_dir / "audit.json")) {
  auto file = state::read_store<std::vector<AuditEntry>>(path_);
  // What a process that ended without writing the file left in the journal.
  std::unordered_set<std::string> present;
  for (const auto& e : file) present.insert(e.id);
  add_new(file, present, state::read_journal_records(*journal_, nullptr, read_journal));
  auto log = lock();
  log->entries = std::move(file);
  log->last_write = std::chrono::steady_clock::now();
}

Store::~Store() { flush(); }

void Store::persist() {
  // The file lock puts the merges of every process, this one's included, in a row; the log's
  // own lock is held only to copy it and to take the outcome in.
  std::lock_guard one(persist_mu_);
  util::FileLock file_lock(path_);
  size_t folded_length = 0;
  auto journal = state::read_journal_records(*journal_, &folded_length, read_journal);
  const Log seen = get();
  auto file = state::read_store<std::vector<AuditEntry>>(path_);
  auto out = merged(seen, std::move(file), journal);
  if (auto r = util::write_atomic(path_, util::json::to_text(out)); !r) {
    util::log("{}", r.error());
    return;  // keep pending work and the journal for the next write
  }
  journal_->drop_front(folded_length);
  // Records journaled since the read above, by any process, stay in the view.
  auto later = state::read_journal_records(*journal_, nullptr, read_journal);

  auto log = lock();
  log->writes += 1;
  log->last_write = std::chrono::steady_clock::now();
  // A clear since the copy empties the file at the next write anyway.
  if (log->cleared && !seen.cleared) return;
  // Records added and removed since the copy stay as work for the next write.
  std::set<std::string> removed_since;
  for (const auto& id : log->deleted)
    if (!seen.deleted.contains(id)) removed_since.insert(id);
  std::unordered_set<std::string> present;
  for (const auto& e : out) present.insert(e.id);
  std::set<std::string> added_since;
  for (const auto& e : log->entries)
    if (log->pending.contains(e.id) && !seen.pending.contains(e.id) && present.insert(e.id).second) {
      added_since.insert(e.id);
      out.push_back(e);
    }
  // A record deleted here may have reached the journal only after the read above.
  for (const auto& id : seen.deleted) log->gone.insert(id);
  while (log->gone.size() > 4 * kMaxEntries) log->gone.erase(log->gone.begin());
  for (const auto& e : later)
    if (!log->gone.contains(e.id) && present.insert(e.id).second) out.push_back(e);
  std::erase_if(out, [&](const AuditEntry& e) { return removed_since.contains(e.id); });
  if (out.size() > kMaxEntries) {
    const auto drop = out.size() - kMaxEntries;
    for (size_t i = 0; i < drop; ++i) added_since.erase(out[i].id);
    out.erase(out.begin(), out.begin() + static_cast<long>(drop));
  }
  log->entries = std::move(out);
  std::erase_if(log->unjournaled, [&](const std::string& id) { return !added_since.contains(id); });
  log->pending = std::move(added_since);
  log->deleted = std::move(removed_since);
  log->cleared = false;
}

void Store::flush() {
  if (get().pending.empty() && journal_->size() == 0) return;
  persist();
}

void Store::record(std::string_view actor, std::string_view action, std::string_view target,
                   util::json::Json detail, bool ok) {
  AuditEntry e{util::uuid_hyphenated(), util::now_ts(), std::string(actor), std::string(action),
               std::string(target), std::move(detail), ok};
  // One write, no flush: a killed process still leaves the record for the next merge or load.
  const bool journaled = journal_->append(util::json::to_text(e));
  bool due = false;
  {
    auto log = lock();
    log->pending.insert(e.id);
    if (!journaled) log->unjournaled.insert(e.id);
    log->entries.push_back(std::move(e));
    if (log->entries.size() > kMaxEntries) {
      auto drop = log->entries.size() - kMaxEntries;
      for (size_t i = 0; i < drop; ++i) {
        log->pending.erase(log->entries[i].id);
        log->unjournaled.erase(log->entries[i].id);
      }
      log->entries.erase(log->entries.begin(), log->entries.begin() + static_cast<long>(drop));
    }
    due = std::chrono::steady_clock::now() - log->last_write >= kWriteInterval;
  }
  if (due) persist();
}

void Store::clear() {
  {
    auto log = lock();
    log->entries.clear();
    log->pending.clear();
    log->unjournaled.clear();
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
    log->unjournaled.erase(std::string(id));
    log->deleted.insert(std::string(id));
  }
  persist();
  return true;
}

}  // namespace audit
