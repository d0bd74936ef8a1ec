#pragma once
// The append-only journal beside a store file ("<store>.journal"): stores that change often (the
// audit log, the tool statistics) write each change as one line here, with one write and no
// flush, and rewrite the store file itself only now and then. A killed process thus loses none
// of its records: the next load, and every merge of any process, folds the journal in.
//
// Appends of several processes go in side by side (shared lock); a merge reads the journal
// and later drops what it folded in under the exclusive lock, keeping lines appended meanwhile.
// The file is changed in place only, never replaced, so an open handle stays valid. A write
// that fails midway (a full disk) blanks what it wrote, so no cut line stays for readers.
//
// Lines that threads of one process append at the same moment share one write: the thread that
// finds no write under way writes its line and every line added meanwhile, one write after the
// other, until none is left. append() returns once its line is written; append_soon() returns at
// once when another thread's write is under way and will carry the line, or when a read or a
// merge of this process holds the journal and will write the line as it lets go (a killed
// process then loses at most the lines of that moment).
//
// The shared lock taken for a write that follows another within kLinger is kept for a few
// milliseconds after it (a thread of the journal lets it go), so that a busy process does not
// take and drop it around every write; a lone write lets it go at once, and so does every write
// once the process is about to end (stop_lingering);
// merges of this process let it go first, and those of other processes wait at most that long.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/fs.hpp"
#include "util/spin.hpp"
#include "util/task.hpp"

namespace state {

class Journal {
 public:
  explicit Journal(std::filesystem::path store_path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends `line` and a line feed, in one write with the lines other threads append meanwhile;
  // returns once the write is done; false when the journal cannot be written.
  bool append(std::string_view line);
  // The journal just before and just after one write, both taken under its shared lock, so that
  // no merge cut it in between (other processes' appends may have).
  struct WriteStamps {
    util::FileStamp before, after;
  };
  // As append(), and `stamps` gets those of the write that carried the line (none when the
  // writer held no lock or could not read them). The write may have carried other threads'
  // lines too: after.size - before.size tells.
  bool append(std::string_view line, std::optional<WriteStamps>& stamps);
  // As append(), but returns at once when another thread is writing: that thread writes the line
  // next. Lines that cannot be written are kept for unwritten().
  void append_soon(std::string_view line);
  // Returns once every line appended so far is written, or kept as unwritten.
  void settle();
  // The lines of append_soon() that could not be written, oldest first (the newest 4 MiB);
  // `mark` gets the point up to which drop_unwritten() drops them.
  std::string unwritten(uint64_t* mark = nullptr);
  // Drops the unwritten lines up to `mark` (what a merge has folded into the store).
  void drop_unwritten(uint64_t mark);
  // The journal's whole text ("" when there is none).
  std::string read();
  // The journal's last lines, at most about `max_bytes` of them (whole lines, or all of it);
  // `size` gets the journal's whole length at the moment of the read, for drop_front().
  std::string read_tail(size_t max_bytes, size_t* size);
  // Drops the first `n` bytes (what a merge has folded into the store); lines appended since stay.
  void drop_front(size_t n);
  // Takes back a line this process wrote: its first copy (`line` without its line feed) is
  // overwritten with line feeds in place, which readers skip; no byte moves, so what another
  // process counted of the journal (for drop_front) still holds, and no room is needed. The
  // modification time moves on, so that every reader sees a change. False when the journal holds
  // no such line (a merge folded it into the store and dropped it).
  bool blank_line(std::string_view line);
  // Bytes in the journal (0 when there is none, or when it is not a file).
  size_t size();
  // From now on every write lets the shared lock go at once, as a lone write does: for a process
  // about to end, where a lock kept for writes that will not come would only start the releaser
  // thread.
  void stop_lingering() { lingers_.store(false); }

  // How long the shared lock of a write is kept for the writes that follow.
  static constexpr std::chrono::microseconds kLinger{2000};
  // After letting it go, writes wait this long, so that another process's merge gets the file.
  static constexpr std::chrono::microseconds kGrace{100};

 private:
  int open_fd();
  // The descriptor, or -1 when the journal does not exist (a read does not create it).
  int open_existing();

  bool append_line(std::string_view line, std::optional<WriteStamps>* stamps);
  // Appends all of `data` through `fd`; a write cut short leaves nothing of it readable.
  bool write_whole(int fd, std::string_view data);

  class Hold;
  // Writes the open batch, and those opened meanwhile, until none is left; `g` holds batch_ and
  // found no write under way (writing_). Without `wait_io` it stops when a read or a merge holds
  // the journal (mu_), leaving the batch open for the holder to write as it lets go.
  void write_batches(std::unique_lock<util::Spin>& g, bool wait_io);
  // Waits (batch_ not held) until `done` holds, checked again after each write and each turn.
  void wait_for_writer(const std::function<bool()>& done);
  // Wakes the threads waiting in append() or settle(), if any.
  void wake_waiters();
  // Writes a batch left open while the journal was held.
  void write_left();
  // Asks the releaser thread to let the shared lock go after kLinger (started the first time).
  void arm_release();
  // Lets the kept shared lock go; mu_ held.
  void drop_shared();
  // Takes mu_ for a read, a merge or the releaser, ahead of the writers of append_soon().
  void lock_io();

  std::filesystem::path path_;
  std::mutex mu_;  // this process's threads; flock() does not tell them apart (see Hold)
  int fd_ = -1;
  bool shared_held_ = false;  // the shared flock kept after a write; under mu_
  // When the last write started, and whether it came within kLinger of the one before; under mu_.
  std::chrono::steady_clock::time_point last_write_{};
  bool in_row_ = false;
  std::atomic<bool> lingers_{true};  // see stop_lingering()
  std::atomic<int> io_wanted_{0};  // threads waiting for mu_ outside the writers' turn

  // Guards open_, open_soon_, open_seq_ and the writer's turn (writing_), held only to add a line
  // or take the batch: appending threads never sleep on it, as they would on a mutex that the
  // writer takes around each write.
  util::Spin batch_;
  std::string open_;        // the lines of the open batch
  bool open_soon_ = false;  // it holds lines of append_soon()
  uint32_t open_appends_ = 0;  // lines of append() in it
  uint64_t open_seq_ = 1;   // the open batch's number; batches are written in this order
  std::atomic<bool> writing_{false};
  std::string spare_;       // the writer's buffer, swapped with open_; only the writer uses it

  bool open_stamped_ = false;  // an appender of the open batch wants the write's stamps
  std::mutex done_mu_;      // outcomes of writes, for append() and settle()
  // The stamps of the last write that was asked for them, with its batch number; under done_mu_.
  uint64_t stamped_seq_ = 0;
  std::optional<WriteStamps> stamped_;
  std::condition_variable done_cv_;
  std::atomic<int> waiters_{0};
  std::atomic<uint64_t> done_seq_{0};  // the last batch written, or that failed
  // Batches that could not be written, with the number of their append() callers yet to learn
  // it: an entry goes once the last of them has, so none is told a lost line was written.
  std::unordered_map<uint64_t, uint32_t> failed_;  // under done_mu_

  std::mutex unwritten_mu_;
  std::string unwritten_;
  uint64_t unwritten_start_ = 0;  // bytes kept as unwritten before unwritten_ and since dropped

  std::mutex release_mu_;  // the releaser's state; never held with mu_
  std::condition_variable_any release_cv_;
  bool release_due_ = false;
  std::optional<util::Task> releaser_;
};

// The non-empty lines of a journal's text (a last line without its line feed included).
std::vector<std::string_view> journal_lines(std::string_view text);

// Logs that `bad` lines of `j` could not be read.
void log_unreadable(const Journal& j, size_t bad);

// The records of `j` as `parse(text, &bad)` reads them, unreadable lines logged; `length` gets
// the bytes read, which a merge drops once it has folded them in.
template <class Parse>
auto read_journal_records(Journal& j, size_t* length, Parse parse) {
  std::string text = j.read();
  if (length) *length = text.size();
  size_t bad = 0;
  auto out = parse(std::string_view(text), &bad);
  if (bad) log_unreadable(j, bad);
  return out;
}

}  // namespace state
