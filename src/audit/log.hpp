#pragma once
// The audit log's records and store: the trail of significant actions, newest 2000 kept, in
// "audit.json" (compact). Several processes share the file: each write merges under the file
// lock, so no process erases records that another one wrote, and folds in the journal
// "audit.json.journal" where every process puts its records first. Callers append through
// audit::record (audit.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include "state/journal.hpp"
#include "util/fs.hpp"
#include "util/guarded.hpp"
#include "util/spin.hpp"
#include "util/task.hpp"
#include "util/json.hpp"
#include "util/record_fields.hpp"

namespace audit {

struct AuditEntry {
  std::string id;  // hyphenated random UUID
  std::string ts;  // local time
  std::string actor;
  std::string action;
  std::string target;
  util::json::Json detail;
  bool ok = true;
};

inline constexpr size_t kMaxEntries = 2000;

// A process's view of the log: the file as last merged, the journal, and its own records.
struct Log {
  std::deque<AuditEntry> entries;  // oldest first
  std::unordered_set<std::string> pending;  // ids of own entries not yet in the file (their
                                            // lines are in the journal, or kept by it)
  std::set<std::string> deleted;    // ids deleted here, to drop from the file at the next write
  bool cleared = false;             // a clear here empties the file at the next write
  std::set<std::string> gone;       // ids deleted here and written; a journal may still hold them
  std::chrono::steady_clock::time_point last_write{};  // this process's last write of the file
  uint64_t writes = 0;              // writes of the file by this process
};

// The merge at the heart of Store::persist: `file` as another process left it, then the
// journal's records, changed by this process's clear and deletions (after a clear only its
// pending records count), cut to the newest kMaxEntries. A record already present (by id) is not
// added twice. The ids of the records the cut takes out go to `aged`, when given.
std::vector<AuditEntry> merged(const Log& log, std::vector<AuditEntry> file,
                               const std::vector<AuditEntry>& journal = {},
                               std::unordered_set<std::string>* aged = nullptr);

// The records of a journal's text, in order; lines that do not read are skipped.
std::vector<AuditEntry> read_journal(std::string_view text, size_t* bad = nullptr);

// The journal line of a record: its compact JSON text, written straight from its fields.
std::string journal_line(std::string_view id, std::string_view ts, std::string_view actor, std::string_view action,
                         std::string_view target, const util::json::Json& detail, bool ok);

// The log of a process and its file. Records go to the journal beside the file at once; the
// file itself is rewritten at most every kWriteInterval by a writer thread of the store (so that
// no caller waits for the merge), and by flush(). Any thread.
class Store : private util::Guarded<Log> {
 public:
  static constexpr std::chrono::milliseconds kWriteInterval{500};
  // The niceness of the writer thread.
  static constexpr int kWriterNice = 19;

  using Locked = util::Guarded<Log>::Locked;
  // The log locked, with every record made so far in it.
  Locked lock();
  // Runs fn(log) under the lock, with every record made so far in the log.
  template <class F>
  auto with(F&& fn) {
    auto log = lock();
    return std::forward<F>(fn)(*log);
  }
  // A copy of the log, with every record made so far.
  Log get() {
    return with([](const Log& log) { return log; });
  }

  // Reads "audit.json" of `data_dir` and folds in its journal; missing or unreadable: empty.
  // Writes nothing.
  explicit Store(const std::filesystem::path& data_dir);
  // Ends the writer thread and writes what is still deferred.
  ~Store();

  // Appends one record: to memory and the journal now (returning once its line is written), to
  // the file with the next write, which the writer thread starts once kWriteInterval has passed
  // since the last one. Never fails for the caller.
  void record(std::string_view actor, std::string_view action, std::string_view target, util::json::Json detail,
              bool ok);
  // Writes the log now, merged with what other processes wrote and journaled.
  void persist();
  // Writes the log when this process has records not yet in the file or the journal holds any.
  void flush();
  // Whether flush() has anything to write.
  bool flush_due();
  // For an exit that only started and quit: flush() and flush_due() leave this process's records
  // in the journal, where a killed process leaves them too, for the next process's load and
  // merge to fold in, and skip the rewrite and its wait for the disk. They write as before once
  // the journal holds more than kLeftJournalBytes, or a line it could not take, or a deletion.
  // The journal's writes from then on let its lock go at once (Journal::stop_lingering).
  void leave_in_journal();
  static constexpr size_t kLeftJournalBytes = 16 * 1024;
  // Takes in what other processes wrote or journaled since this process last wrote the file
  // (by writing it, merged); nothing when neither the file nor the journal changed.
  void refresh();
  // Removes every record.
  void clear();
  // Removes the records with `id`; false (and nothing written) when none has it.
  bool remove(std::string_view id);

  // Called by every write between its read of the journal and its read of the file, on the
  // writing thread: tests put records there. Empty: nothing.
  void set_between_reads(std::function<void()> fn) { between_reads_.set(std::move(fn)); }

  // How often this process has written the file.
  uint64_t writes() {
    return with([](const Log& log) { return log.writes; });
  }

 private:
  // A record on its way into the log: its journal line is out, and the log takes it in at the
  // next lock, so that record() never waits for a reader or a write holding the log.
  struct Incoming {
    AuditEntry entry;
    uint64_t reads_before = 0;  // reads_ before its line went out
  };
  // Records that pile up before a record() takes them in when the log is free, and before it
  // waits for the log to take them in. A write takes in what piled up while it held the log, so
  // only a holder that keeps the log far longer than a write (which may run slowly, at the
  // writer's low priority) makes a recording thread wait.
  static constexpr size_t kFoldSoon = 64;
  static constexpr size_t kFoldNow = 1 << 16;

  // Takes the incoming records into `log` (locked); the records the cap drops go to `dropped`,
  // to be freed once the lock is let go. Their ids reach Log::pending at the next settle_pending.
  void fold(Log& log, std::vector<AuditEntry>& dropped);
  // Brings Log::pending up to date with what fold() left to it (`log` locked).
  void settle_pending(Log& log);
  // Hands the due write to the writer thread (started with the first one).
  void write_soon();

  std::filesystem::path path_;
  std::unique_ptr<state::Journal> journal_;
  std::mutex persist_mu_;  // one merge at a time in this process
  util::Guarded<std::function<void()>> between_reads_;
  util::Guarded<std::optional<util::FileStamp>> written_;  // the file as this process last wrote it

  std::atomic<uint64_t> reads_{0};  // writes that have read the journal for the last time
  uint64_t read_at_merge_ = 0;      // reads_ of the write that last took memory over; under the lock
  util::Spin incoming_lock_;  // taken after the log's lock, never before it; held for a push or a swap
  std::vector<Incoming> incoming_;
  std::vector<Incoming> folding_;  // the batch being taken in; under the log's lock
  // What fold() leaves for settle_pending(), so that taking a record in costs no lookups: the
  // last tail_pending_ entries are pending without being in Log::pending, and once an entry it
  // may hold is cut, Log::pending may hold ids no longer in the log. Under the log's lock.
  size_t tail_pending_ = 0;
  bool stale_pending_ = false;
  // Hashes of the ids that fold()'s cap took out of memory since the last take-over, oldest
  // first: a write must not bring such a record back from the lines journaled after its read.
  // Under the log's lock; past kCutKept the older half goes.
  std::vector<size_t> cut_ids_;
  static constexpr size_t kCutKept = 4 * kMaxEntries;
  std::atomic<int64_t> last_write_ns_{0};  // Log::last_write, for record() to read without the lock
  std::atomic<bool> write_asked_{false};  // a write is asked of the writer thread or under way
  std::atomic<bool> leave_in_journal_{false};  // see leave_in_journal()
  std::mutex writer_mu_;
  std::condition_variable_any writer_cv_;
  bool writer_wanted_ = false;
  std::optional<util::Task> writer_;
};

}  // namespace audit

template <>
struct util::json::Record<audit::AuditEntry> {
  using T = audit::AuditEntry;
  static constexpr std::string_view name = "AuditEntry";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("ts", &T::ts),         field("actor", &T::actor),
                 field("action", &T::action), field("target", &T::target), field("detail", &T::detail),
                 field("ok", &T::ok)};
};
