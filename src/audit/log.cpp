#include "audit/log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "state/store_io.hpp"
#include "util/file_lock.hpp"
#include "util/ids.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace audit {

namespace {

template <class Seq>
void cap(Seq& v) {
  if (v.size() > kMaxEntries) v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - kMaxEntries));
}

// Appends the entries of `more` whose id `present` lacks.
void add_new(std::vector<AuditEntry>& out, std::unordered_set<std::string>& present, const std::vector<AuditEntry>& more) {
  for (const auto& e : more)
    if (present.insert(e.id).second) out.push_back(e);
}


// The journal records that merged() can keep, oldest first: read from the journal's end until
// kMaxEntries of them would be new to the merged log, since every older one would be cut. A busy
// process journals many more records between two writes than the log keeps.
std::vector<AuditEntry> journal_tail(std::string_view text, const Log& log, const std::vector<AuditEntry>& file,
                                     size_t* bad, bool* enough) {
  std::unordered_set<std::string> taken;  // ids already in the merged log or counted
  if (!log.cleared)
    for (const auto& e : file) taken.insert(e.id);
  auto kept = [&](const std::string& id) {
    return !log.deleted.contains(id) && !log.gone.contains(id) && (!log.cleared || log.pending.contains(id)) &&
           taken.insert(id).second;
  };
  size_t newer = 0;
  std::vector<AuditEntry> out;
  const auto lines = state::journal_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend() && newer < kMaxEntries; ++it) {
    auto e = util::json::from_text<AuditEntry>(*it);
    if (!e) {
      ++*bad;
      continue;
    }
    if (kept(e->id)) ++newer;
    out.push_back(std::move(*e));
  }
  *enough = newer >= kMaxEntries;
  std::reverse(out.begin(), out.end());
  return out;
}

// Bytes of a journal's end read first for a merge: the log's worth of records at their usual
// size. A busy process journals far more between two writes, and only the newest records can
// reach the log.
constexpr size_t kTailBytes = 1 << 20;
// Records read beyond the log's size after a write, for records deleted while it ran.
constexpr size_t kLaterMargin = 64;

// The newest records of a journal's text, oldest first: read from the end until `limit` of them
// pass `wanted` (or the text ends; `enough` tells which).
template <class Wanted>
std::vector<AuditEntry> newest_records(std::string_view text, size_t limit, Wanted wanted, bool* enough) {
  std::vector<AuditEntry> out;
  std::unordered_set<std::string> seen_ids;
  size_t taken = 0;
  const auto lines = state::journal_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend() && taken < limit; ++it) {
    auto e = util::json::from_text<AuditEntry>(*it);
    if (!e) continue;
    if (wanted(e->id) && seen_ids.insert(e->id).second) ++taken;
    out.push_back(std::move(*e));
  }
  *enough = taken >= limit;
  std::reverse(out.begin(), out.end());
  return out;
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

std::vector<AuditEntry> merged(const Log& log, std::vector<AuditEntry> file, const std::vector<AuditEntry>& journal,
                               std::unordered_set<std::string>* aged) {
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
  // Own records reach the file through the journal (or the lines it kept when it could not
  // write them); one that is gone from it was folded in by another process (and may have been
  // deleted or cut since), so none comes from memory.
  std::erase_if(out, [&](const AuditEntry& e) { return log.deleted.contains(e.id) || log.gone.contains(e.id); });
  if (aged && out.size() > kMaxEntries)
    for (size_t i = 0; i < out.size() - kMaxEntries; ++i) aged->insert(out[i].id);
  cap(out);
  return out;
}

Store::Store(const std::filesystem::path& data_dir)
    : path_(data_dir / "audit.json"), journal_(std::make_unique<state::Journal>(data_dir / "audit.json")) {
  auto file = state::read_store<std::vector<AuditEntry>>(path_);
  // What a process that ended without writing the file left in the journal: the records that
  // are new by id. The records are moved only once, into the log, and their ids are not copied:
  // every start pays for each page the load touches.
  auto journal = state::read_journal_records(*journal_, nullptr, read_journal);
  std::vector<bool> fresh(journal.size());
  {
    std::unordered_set<std::string_view> present;  // views of ids that stay in place meanwhile
    present.reserve(file.size() + journal.size());
    for (const auto& e : file) present.insert(e.id);
    for (size_t i = 0; i < journal.size(); ++i) fresh[i] = present.insert(journal[i].id).second;
  }
  auto log = lock();
  log->entries.assign(std::make_move_iterator(file.begin()), std::make_move_iterator(file.end()));
  for (size_t i = 0; i < journal.size(); ++i)
    if (fresh[i]) log->entries.push_back(std::move(journal[i]));
  log->last_write = std::chrono::steady_clock::now();
  last_write_ns_.store(log->last_write.time_since_epoch().count());
}

Store::~Store() {
  std::optional<util::Task> writer;
  {
    std::lock_guard g(writer_mu_);
    writer = std::move(writer_);
  }
  if (writer) {
    writer->request_stop();
    writer->wait();
  }
  flush();
}

void Store::write_soon() {
  std::unique_lock g(writer_mu_);
  writer_wanted_ = true;
  if (!writer_) {
    try {
      writer_ = util::spawn("audit-writer", [this](std::stop_token st) {
        // The records are in the journal already and nobody waits for this rewrite of the file:
        // it yields the CPU to the threads that serve and record.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
        std::unique_lock w(writer_mu_);
        while (writer_cv_.wait(w, st, [&] { return writer_wanted_; })) {
          writer_wanted_ = false;
          w.unlock();
          persist();
          write_asked_ = false;
          w.lock();
        }
      });
    } catch (const std::system_error& e) {
      // Without the thread the caller writes, as a write here always could.
      util::log("audit: cannot start the writer: {}", e.what());
      writer_wanted_ = false;
      g.unlock();
      persist();
      write_asked_ = false;
      return;
    }
  }
  writer_cv_.notify_one();
}

void Store::persist() {
  // The file lock puts the merges of every process, this one's included, in a row; the log's
  // own lock is held only to copy it and to take the outcome in.
  std::lock_guard one(persist_mu_);
  util::FileLock file_lock(path_);
  // This process's view without its records: they come from the journal. It is copied before
  // the journal is read, so that every record pending in it is in that read (the take-over below
  // counts on it to put the records made since after them, in the order they were made).
  const Log seen = with([](const Log& log) {
    Log v;
    v.pending = log.pending;
    v.deleted = log.deleted;
    v.cleared = log.cleared;
    v.gone = log.gone;
    return v;
  });
  // A record's line may still be on its way when its append could not write it.
  journal_->settle();
  size_t journal_size = 0;
  std::string journal_text = journal_->read_tail(kTailBytes, &journal_size);
  // Lines the journal could not take count as its last ones.
  uint64_t unwritten_mark = 0;
  const std::string unwritten = journal_->unwritten(&unwritten_mark);
  if (auto between = between_reads_.get()) between();
  auto file = state::read_store<std::vector<AuditEntry>>(path_);
  size_t bad = 0;
  std::vector<AuditEntry> journal;
  // Only the journal's end can reach the log: a longer stretch is read only when its end holds
  // fewer records than the log keeps.
  for (size_t want = kTailBytes;; want *= 4) {
    bool enough = false;
    bad = 0;
    journal = journal_tail(unwritten.empty() ? journal_text : journal_text + unwritten, seen, file, &bad, &enough);
    if (enough || journal_text.size() >= journal_size) break;
    journal_text = journal_->read_tail(want * 4, &journal_size);
  }
  if (bad) state::log_unreadable(*journal_, bad);
  std::unordered_set<std::string> aged;  // cut by the merge: they stay out of memory too
  auto out = merged(seen, std::move(file), journal, &aged);
  if (auto r = util::write_atomic(path_, util::json::to_text(out)); !r) {
    util::log("{}", r.error());
    return;  // keep pending work and the journal for the next write
  }
  journal_->drop_front(journal_size);
  journal_->drop_unwritten(unwritten_mark);
  written_.set(util::file_stamp(path_));
  std::unordered_set<std::string> present;
  for (const auto& e : out) present.insert(e.id);
  // Records journaled since the read above, by any process, stay in the view; this process's
  // lines still on their way are written first. Of them, only the newest can stay in the log, so
  // only those are read (with a margin for records deleted meanwhile), and the work under the
  // log's lock below stays as small as the log.
  journal_->settle();
  std::set<std::string> dropped = seen.gone;
  dropped.insert(seen.deleted.begin(), seen.deleted.end());
  auto wanted = [&](const std::string& id) {
    return !present.contains(id) && !dropped.contains(id) && !aged.contains(id);
  };
  std::vector<AuditEntry> later;
  for (size_t want = kTailBytes;; want *= 4) {
    size_t size = 0;
    const std::string text = journal_->read_tail(want, &size);
    bool enough = false;
    later = newest_records(text + journal_->unwritten(), kMaxEntries + kLaterMargin, wanted, &enough);
    if (enough || text.size() >= size) break;
  }
  // A record whose line goes out from here on is in none of the reads above.
  const uint64_t reads = reads_.fetch_add(1) + 1;
  // The log to be is built here, outside the lock, so that the work under it below is little
  // more than moving the records made meanwhile.
  present.reserve(out.size() + later.size() + kMaxEntries);
  std::deque<AuditEntry> next(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  out.clear();
  {
    std::unordered_set<std::string> once;  // a record journaled twice counts once, where it first is
    std::erase_if(later, [&](const AuditEntry& e) { return present.contains(e.id) || !once.insert(e.id).second; });
  }

  // Freed after the lock is released.
  std::deque<AuditEntry> replaced;
  std::unordered_set<std::string> old_pending;
  std::set<std::string> old_deleted;
  std::vector<AuditEntry> cut_off;
  std::deque<AuditEntry> cut;
  std::vector<size_t> cut_since;
  auto log = Guarded::lock();
  // Records on their way in are taken in first: they are the newest, made since the copy.
  fold(*log, cut_off);
  settle_pending(*log);
  log->writes += 1;
  log->last_write = std::chrono::steady_clock::now();
  last_write_ns_.store(log->last_write.time_since_epoch().count(), std::memory_order_relaxed);
  // A clear since the copy empties the file at the next write anyway.
  if (log->cleared && !seen.cleared) return;
  // This process's records that the cap took out of memory since the copy may have their lines
  // among those read after the merge: they are older than every record made since, and stay out.
  // (A clash of hashes only leaves another process's record to the next write.)
  cut_since.swap(cut_ids_);
  std::sort(cut_since.begin(), cut_since.end());
  auto cut_for_age = [&](const std::string& id) {
    return std::binary_search(cut_since.begin(), cut_since.end(), std::hash<std::string>{}(id));
  };
  // Records added and removed since the copy stay as work for the next write.
  std::set<std::string> removed_since;
  for (const auto& id : log->deleted)
    if (!seen.deleted.contains(id)) removed_since.insert(id);
  replaced.swap(log->entries);
  // The records made since the copy are the newest, and still pending; the one before them was
  // pending at the copy already, or is not pending.
  auto first_new = replaced.end();
  while (first_new != replaced.begin()) {
    const auto& id = std::prev(first_new)->id;
    if (!log->pending.contains(id) || seen.pending.contains(id)) break;
    --first_new;
  }
  size_t from_file = next.size();
  std::unordered_set<std::string> added_since;
  for (auto it = first_new; it != replaced.end(); ++it)
    if (!aged.contains(it->id) && present.insert(it->id).second) {
      added_since.insert(log->pending.extract(it->id));
      next.push_back(std::move(*it));
    }
  // A record deleted here may have reached the journal only after the read above.
  for (const auto& id : seen.deleted) log->gone.insert(id);
  while (log->gone.size() > 4 * kMaxEntries) log->gone.erase(log->gone.begin());
  for (auto& e : later)
    if (!log->gone.contains(e.id) && !cut_for_age(e.id) && present.insert(e.id).second) next.push_back(std::move(e));
  // Records made while this write held the log are the newest. Taken in here, where the ids of
  // the log to be are at hand, they are not left for a recording thread to look for one by one
  // in the log, as records that this write may have read from the journal.
  {
    std::vector<Incoming> late;
    {
      std::lock_guard g(incoming_lock_);
      late.swap(incoming_);
    }
    for (auto& in : late)
      if (present.insert(in.entry.id).second) {
        added_since.insert(in.entry.id);
        next.push_back(std::move(in.entry));
      }
  }
  // A record the log holds already stays the log's own object, and the copy read back from the
  // file or the journal goes, freed by this thread with the rest of what it read. Records thus
  // come and go on the threads that made them: a thread that frees memory another thread took
  // waits for that thread's allocator lock, and this thread runs at the lowest priority.
  {
    std::unordered_map<std::string_view, AuditEntry*> own;
    own.reserve(replaced.size());
    for (auto& e : replaced)
      if (!e.id.empty()) own.emplace(e.id, &e);
    for (auto& e : next) {
      auto it = own.find(e.id);
      if (it == own.end()) continue;
      AuditEntry* mine = it->second;
      own.erase(it);  // before the swap: the key views the id being swapped
      std::swap(e, *mine);
    }
  }
  if (!removed_since.empty()) {
    std::erase_if(next, [&](const AuditEntry& e) { return removed_since.contains(e.id); });
    from_file = 0;
  }
  // The oldest are cut; they are freed once the lock is let go. Only those after the merged
  // file's can be pending.
  if (next.size() > kMaxEntries) {
    const size_t n = next.size() - kMaxEntries;
    for (size_t i = from_file; i < n; ++i) added_since.erase(next[i].id);
    std::deque<AuditEntry> kept(std::make_move_iterator(next.begin() + static_cast<long>(n)),
                                std::make_move_iterator(next.end()));
    cut.swap(next);
    next.swap(kept);
  }
  log->entries.swap(next);
  read_at_merge_ = reads;
  old_pending.swap(log->pending);
  log->pending = std::move(added_since);
  old_deleted.swap(log->deleted);
  log->deleted = std::move(removed_since);
  log->cleared = false;
}

void Store::refresh() {
  // Another process's records wait in the shared journal until it writes the file.
  std::error_code ec;
  const auto shared = std::filesystem::file_size(path_.string() + ".journal", ec);
  const bool journaled = !ec && shared > 0;
  if (!journaled && journal_->size() == 0 && journal_->unwritten().empty() && util::file_stamp(path_) == written_.get())
    return;
  persist();
}

void Store::leave_in_journal() {
  leave_in_journal_.store(true);
  // The quit's record comes right after the start's: a kept lock would start a thread for it.
  journal_->stop_lingering();
}

bool Store::flush_due() {
  if (leave_in_journal_.load()) {
    journal_->settle();
    if (with([](const Log& log) { return log.deleted.empty() && !log.cleared; }) && journal_->unwritten().empty() &&
        journal_->size() <= kLeftJournalBytes)
      return false;
  }
  return !with([](const Log& log) { return log.pending.empty(); }) || journal_->size() != 0 ||
         !journal_->unwritten().empty();
}

void Store::flush() {
  if (flush_due()) persist();
}

std::string journal_line(std::string_view id, std::string_view ts, std::string_view actor, std::string_view action,
                         std::string_view target, const util::json::Json& detail, bool ok) {
  std::string out;
  out.reserve(96 + id.size() + ts.size() + actor.size() + action.size() + target.size());
  util::json::Writer w(out);
  auto field = [&](std::string_view key, std::string_view value) {
    out += key;
    w.string(value);
  };
  field(R"({"id":)", id);
  field(R"(,"ts":)", ts);
  field(R"(,"actor":)", actor);
  field(R"(,"action":)", action);
  field(R"(,"target":)", target);
  out += R"(,"detail":)";
  w.value(detail);
  out += ok ? R"(,"ok":true})" : R"(,"ok":false})";
  return out;
}

void Store::record(std::string_view actor, std::string_view action, std::string_view target,
                   util::json::Json detail, bool ok) {
  AuditEntry e{util::uuid_hyphenated(), util::now_ts(), std::string(actor), std::string(action),
               std::string(target), std::move(detail), ok};
  // Its line is in the journal (not forced to disk) before the caller goes on to answer anyone:
  // a killed process still leaves it for the next merge or load. Lines of threads recording at
  // the same moment share one write; a fold of this process that holds the journal is waited
  // for. A line that cannot be written is kept for the next merge.
  const uint64_t reads_before = reads_.load();
  std::string line = journal_line(e.id, e.ts, e.actor, e.action, e.target, e.detail, e.ok);
  if (!journal_->append(line)) journal_->append_soon(line);
  size_t waiting = 0;
  {
    std::lock_guard g(incoming_lock_);
    incoming_.push_back(Incoming{std::move(e), reads_before});
    waiting = incoming_.size();
  }
  // The log takes the records in batches, when it is free; only a pile that a long holder let
  // grow is waited for.
  if (waiting >= kFoldSoon) {
    std::vector<AuditEntry> dropped;
    if (waiting >= kFoldNow) {
      fold(*Guarded::lock(), dropped);
    } else if (auto log = Guarded::try_lock()) {
      fold(**log, dropped);
    }
  }
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const bool due = now - last_write_ns_.load(std::memory_order_relaxed) >=
                   std::chrono::steady_clock::duration(kWriteInterval).count();
  // One write at a time is asked for; the records that come meanwhile wait for the next.
  if (due && !write_asked_.exchange(true)) write_soon();
}

Store::Locked Store::lock() {
  auto log = Guarded::lock();
  std::vector<AuditEntry> dropped;
  fold(*log, dropped);
  settle_pending(*log);
  return log;
}

void Store::settle_pending(Log& log) {
  if (stale_pending_) {
    std::unordered_set<std::string_view> held;
    held.reserve(log.entries.size());
    for (const auto& e : log.entries) held.insert(e.id);
    std::erase_if(log.pending, [&](const std::string& id) { return !held.contains(id); });
    stale_pending_ = false;
  }
  for (auto it = log.entries.end() - static_cast<long>(tail_pending_); it != log.entries.end(); ++it)
    log.pending.insert(it->id);
  tail_pending_ = 0;
}

void Store::fold(Log& log, std::vector<AuditEntry>& dropped) {
  {
    std::lock_guard g(incoming_lock_);
    if (incoming_.empty()) return;
    folding_.swap(incoming_);
  }
  if (const size_t over = log.entries.size() + folding_.size(); over > kMaxEntries)
    dropped.reserve(dropped.size() + std::min(over - kMaxEntries, folding_.size()));
  // A write that took memory over may hold a record already when it read the record's line from
  // the journal. Such a write takes in what waits here as it takes over, so only a record whose
  // line went out before the write's last read and that came here after that is looked for.
  for (auto& in : folding_) {
    if (in.reads_before < read_at_merge_ &&
        std::any_of(log.entries.rbegin(), log.entries.rend(), [&](const AuditEntry& x) { return x.id == in.entry.id; }))
      continue;
    log.entries.push_back(std::move(in.entry));
    ++tail_pending_;
    while (log.entries.size() > kMaxEntries) {
      if (tail_pending_ == log.entries.size()) --tail_pending_;
      else if (!log.pending.empty()) stale_pending_ = true;
      cut_ids_.push_back(std::hash<std::string>{}(log.entries.front().id));
      dropped.push_back(std::move(log.entries.front()));
      log.entries.pop_front();
    }
  }
  folding_.clear();
  if (cut_ids_.size() > kCutKept) cut_ids_.erase(cut_ids_.begin(), cut_ids_.end() - static_cast<long>(kCutKept / 2));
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
