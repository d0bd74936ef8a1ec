#include "session/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/session.hpp"
#include "state/ctx.hpp"
#include "state/journal.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace session {

std::optional<state::FileStamp> disk_mtime(const std::filesystem::path& data_dir) {
  return state::file_stamp(data_dir / "sessions.json");
}

namespace {

// Saves, journal lines and merges of one process go one at a time even where the file lock is
// not to be had: a line counts as being in the file from the moment it is written.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

struct Changed {
  std::optional<SessionStore> store;  // what the file holds, when it changed and reads
  bool blocked = false;               // it changed, does not read and could not be moved aside
  size_t journal_folded = 0;          // bytes of the journal that `store` (or memory) holds
};

// Reads the file when it or its journal changed since this process last saw them, with the
// journal folded in, and records the stamps of what was read. A file that does not read is
// recorded only once it is out of the way (moved aside by a save), so that no later save takes
// it for one this process has already seen.
Changed read_if_changed(state::Ctx& ctx, bool set_aside_bad) {
  const auto path = ctx.data_dir / "sessions.json";
  auto stamp = disk_mtime(ctx.data_dir);
  const auto jstamp = state::file_stamp(ctx.sessions_journal.path());
  Changed out;
  if (*ctx.sessions_mtime.lock() == stamp && *ctx.sessions_journal_seen.lock() == jstamp) {
    // Memory holds every line of the journal: a save may cut them.
    if (jstamp) out.journal_folded = jstamp->size;
    return out;
  }
  // The journal before the file: a save that folds it in replaces the file first and cuts the
  // journal after, so no line read here is missing from both.
  std::string journal;
  if (jstamp && jstamp->size > 0) journal = ctx.sessions_journal.read();
  std::string why;
  std::optional<util::FileStamp> read_stamp;
  out.store = read_json(path, &why, &read_stamp);
  if (out.store || !stamp) {
    if (out.store && !journal.empty()) {
      if (size_t bad = fold_journal(*out.store, journal)) state::log_unreadable(ctx.sessions_journal, bad);
      out.journal_folded = journal.size();
    }
    // The stamp of the bytes actually read: a write that lands after stat() is seen next time.
    ctx.sessions_mtime.set(out.store ? read_stamp : stamp);
    if (out.store) ctx.sessions_journal_seen.set(jstamp);
    return out;
  }
  if (set_aside_bad) {
    out.blocked = !util::set_aside_corrupt(path, why);
    if (!out.blocked) ctx.sessions_mtime.set(std::nullopt);
  }
  return out;
}

// After this process wrote a line of `bytes` to the journal (save_mutex held): when the journal
// was as this process last saw it right before the write, and grew by that line alone, memory
// holds all of it, and the next save need not read the file and the journal back (which costs as
// much as the whole history). Both stamps are taken under the journal's lock, so no merge cut it
// in between; any other change leaves it unseen, and the next save reads.
void note_own_line(state::Ctx& ctx, const state::Journal::WriteStamps& w, uint64_t bytes) {
  auto seen = ctx.sessions_journal_seen.lock();
  const bool as_seen = *seen ? **seen == w.before : w.before.size == 0;
  if (as_seen && w.after.inode == w.before.inode && w.after.size == w.before.size + bytes) *seen = w.after;
}

}  // namespace

struct TurnSaveRecord {
  std::mutex mu;
  std::vector<std::string> lines;  // the journal lines written for the session, in order
  bool whole = false;              // a whole save wrote the turn's messages into the file
};

namespace {

std::shared_ptr<TurnSaveRecord> turn_record(state::Ctx& ctx, std::string_view id) {
  auto turns = ctx.turn_saves.lock();
  auto it = turns->find(id);
  return it == turns->end() ? nullptr : it->second;
}

}  // namespace

TurnSaves::TurnSaves(state::Ctx& ctx, std::string session_id, std::optional<TurnStart> start)
    : ctx_(ctx), id_(std::move(session_id)), start_(std::move(start)), record_(std::make_shared<TurnSaveRecord>()) {
  ctx_.turn_saves.lock()->insert_or_assign(id_, record_);
}

TurnSaves::~TurnSaves() {
  auto turns = ctx_.turn_saves.lock();
  auto it = turns->find(id_);
  if (it != turns->end() && it->second == record_) turns->erase(it);
}

void merge_from_disk(state::Ctx& ctx, bool /*drop_missing*/) {
  std::lock_guard save_lock(save_mutex());
  auto changed = read_if_changed(ctx, false);
  if (!changed.store) return;
  auto mem = ctx.sessions.lock();
  merge_into(*mem, std::move(*changed.store));
}

Result<void> persist_appended(state::Ctx& ctx, std::string_view id) {
  // A turn that counts its saves learns where each went (TurnSaves).
  const auto turn = turn_record(ctx, id);
  auto whole = [&] {
    if (!turn) return;
    std::lock_guard g(turn->mu);
    turn->whole = true;
  };
  {
    std::lock_guard save_lock(save_mutex());
    auto line = ctx.sessions.with([&](SessionStore& mem) { return journal_line(mem, id); });
    if (line && line->text.empty()) {
      whole();  // saved already, by a whole save of another thread
      return {};
    }
    if (line) {
      std::optional<state::Journal::WriteStamps> stamps;
      if (ctx.sessions_journal.append(line->text, stamps)) {
        ctx.sessions_journalled.store(true);
        if (stamps) note_own_line(ctx, *stamps, line->text.size() + 1);
        if (turn) {
          std::lock_guard g(turn->mu);
          turn->lines.push_back(std::move(line->text));
        }
        return {};
      }
      ctx.sessions.with([&](SessionStore& mem) { unjournal(mem, *line); });
    }
  }
  auto saved = persist(ctx);
  if (saved) whole();
  return saved;
}

void TurnSaves::take_back() {
  std::vector<std::string> lines;
  bool whole = false;
  {
    std::lock_guard g(record_->mu);
    lines = record_->lines;
    whole = record_->whole;
  }
  bool exact = !whole && start_ && start_->seen;
  {
    // No save of any process folds the journal into the file meanwhile: a line is either still
    // in the journal, and blanked there, or in the file.
    util::FileLock lock(ctx_.data_dir / "sessions.json");
    std::lock_guard save_lock(save_mutex());
    for (const auto& line : lines) exact = ctx_.sessions_journal.blank_line(line) && exact;
    if (start_) ctx_.sessions.with([&](SessionStore& mem) { (void)start_->restore(mem, exact); });
  }
  if (!exact && start_) {
    if (auto r = persist(ctx_); !r)
      util::log("session {}: a refused turn is taken back at the next save ({})", id_, r.error());
  }
}

void settle_journal(state::Ctx& ctx) {
  if (ctx.sessions_journalled.exchange(false) && !persist(ctx)) ctx.sessions_journalled.store(true);
}

namespace {

// Copies `length` bytes at `offset` of `from` to the end of `to`; 0 or the errno value.
int copy_range(int from, int to, uint64_t offset, uint64_t length) {
  auto off = static_cast<loff_t>(offset);
  bool kernel = true;
  while (length > 0) {
    if (kernel) {
      ssize_t n = ::copy_file_range(from, &off, to, nullptr, length, 0);
      if (n > 0) {
        length -= static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return EIO;  // the file is shorter than planned
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
      kernel = false;  // file systems without it: through a buffer
    }
    char buf[1 << 16];
    ssize_t n = ::pread(from, buf, std::min<uint64_t>(length, sizeof buf), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    if (!util::write_all(to, std::string_view(buf, static_cast<size_t>(n)))) return errno ? errno : EIO;
    off += n;
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

// Whether each range the plan copies still starts and ends like the sessions it was planned
// for: a file rewritten in place with its size and times put back shows as unchanged.
bool copies_look_whole(int source, const WritePlan& plan) {
  if (source < 0) return false;
  auto byte_at = [&](uint64_t offset) {
    char c = 0;
    return ::pread(source, &c, 1, static_cast<off_t>(offset)) == 1 ? c : '\0';
  };
  for (const auto& p : plan.pieces) {
    if (p.buffer >= 0 || p.length == 0) continue;
    const char first = byte_at(p.offset), last = byte_at(p.offset + p.length - 1);
    if (first != '{' && first != ',') return false;
    if (last != '}' && last != ' ' && last != '\t' && last != '\r' && last != '\n') return false;
  }
  return true;
}

}  // namespace

Result<void> persist(state::Ctx& ctx) {
  const auto path = ctx.data_dir / "sessions.json";
  util::FileLock lock(path);
  std::lock_guard save_lock(save_mutex());
  auto changed = read_if_changed(ctx, true);
  if (changed.blocked) return fail("{} does not read and cannot be moved aside", path.string());
  // The file as it is now: the sessions unchanged since this store wrote it are copied from it,
  // through this descriptor, so the bytes copied are the ones the plan was made against. It stays
  // open until the new file has replaced it.
  int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<util::FileStamp> on_disk;
  struct stat st{};
  if (source >= 0 && ::fstat(source, &st) == 0) on_disk = util::stamp_of(st);
  // The plan is made under the sessions lock; the file is written after it is released.
  WritePlan plan;
  SeenBefore before;
  {
    auto mem = ctx.sessions.lock();
    if (changed.store) merge_into(*mem, std::move(*changed.store));
    before = SeenBefore::of(*mem);
    plan = plan_write(*mem, on_disk);
  }
  if (plan.source && !copies_look_whole(source, plan)) {
    // The file changed in place without its stamp showing it: write every session anew.
    auto mem = ctx.sessions.lock();
    plan = plan_write(*mem, std::nullopt);
  }
  auto fill = [&](int fd) -> int {
    for (const auto& p : plan.pieces) {
      if (p.buffer >= 0) {
        std::string_view bytes(plan.buffers[static_cast<size_t>(p.buffer)]);
        if (!util::write_all(fd, bytes.substr(p.offset, p.length))) return errno ? errno : EIO;
      } else if (int err = copy_range(source, fd, p.offset, p.length)) {
        return err;
      }
    }
    return 0;
  };
  // Every save replaces the file whole, so a killed process leaves a complete store; forcing it
  // to disk waits for the next save half a second on, or for Ctx::flush_deferred (end of turn,
  // exit), so that a turn's many saves do not each wait for the disk.
  const auto now = std::chrono::steady_clock::now();
  const bool flush = now - ctx.sessions_flush.get().last >= state::FlushState::kFlushInterval;
  util::FileStamp written;
  auto r = util::write_atomic_from(path, fill, util::kSecretFileMode, &written, flush);
  // The descriptor may hold the last reference to the file just replaced; freeing that file
  // waits for its data to reach the disk, which this save need not wait for.
  util::close_in_background(source);
  if (!r) {
    util::log("{}", r.error());
    // Nothing of this save is in the file: what it meant to write stays to be written.
    ctx.sessions.with([&](SessionStore& mem) { std::move(before).restore(mem); });
    ctx.sessions_mtime.set(disk_mtime(ctx.data_dir));
    return std::unexpected(std::move(r.error()));
  }
  if (changed.journal_folded > 0) {
    // The file holds the journal's lines now. Lines written since the read stay; when none did,
    // the emptied journal counts as seen.
    ctx.sessions_journal.drop_front(changed.journal_folded);
    auto after = state::file_stamp(ctx.sessions_journal.path());
    ctx.sessions_journal_seen.set(after && after->size == 0 ? after : std::optional<util::FileStamp>(util::FileStamp{-1, 0, 0}));
  }
  // Frees the new text before the lock is taken again.
  for (auto& b : plan.buffers) std::string().swap(b);
  ctx.sessions.with([&](SessionStore& mem) { note_written(mem, std::move(plan), written); });
  ctx.sessions_mtime.set(written);
  auto f = ctx.sessions_flush.lock();
  if (flush) {
    f->last = now;
    f->unflushed = false;
  } else {
    f->unflushed = true;
  }
  return {};
}

}  // namespace session
