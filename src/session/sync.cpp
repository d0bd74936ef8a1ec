#include "session/sync.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "session/session.hpp"
#include "state/ctx.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace session {

std::optional<state::FileStamp> disk_mtime(const std::filesystem::path& data_dir) {
  return state::file_stamp(data_dir / "sessions.json");
}

namespace {

struct Changed {
  std::optional<SessionStore> store;  // what the file holds, when it changed and reads
  bool blocked = false;               // it changed, does not read and could not be moved aside
};

// Reads the file when it changed since this process last saw it and records the stamp of what
// was read. A file that does not read is recorded only once it is out of the way (moved aside
// by a save), so that no later save takes it for one this process has already seen.
Changed read_if_changed(state::Ctx& ctx, bool set_aside_bad) {
  const auto path = ctx.data_dir / "sessions.json";
  auto stamp = disk_mtime(ctx.data_dir);
  if (*ctx.sessions_mtime.lock() == stamp) return {};
  Changed out;
  std::string why;
  std::optional<util::FileStamp> read_stamp;
  out.store = read_json(path, &why, &read_stamp);
  if (out.store || !stamp) {
    // The stamp of the bytes actually read: a write that lands after stat() is seen next time.
    ctx.sessions_mtime.set(out.store ? read_stamp : stamp);
    return out;
  }
  if (set_aside_bad) {
    out.blocked = !util::set_aside_corrupt(path, why);
    if (!out.blocked) ctx.sessions_mtime.set(std::nullopt);
  }
  return out;
}

}  // namespace

void merge_from_disk(state::Ctx& ctx, bool /*drop_missing*/) {
  auto changed = read_if_changed(ctx, false);
  if (!changed.store) return;
  auto mem = ctx.sessions.lock();
  merge_into(*mem, std::move(*changed.store));
}

void persist(state::Ctx& ctx) {
  const auto path = ctx.data_dir / "sessions.json";
  util::FileLock lock(path);
  auto changed = read_if_changed(ctx, true);
  if (changed.blocked) return;
  // The text of the store is the snapshot that is written after the sessions lock is released.
  // Its buffer is kept for the next save: a store of many megabytes is saved after every chat
  // message, and fresh pages cost more than the copy itself.
  static std::mutex buffer_mutex;
  static std::string buffer;
  std::lock_guard buffer_lock(buffer_mutex);
  std::string& text = buffer;
  text.clear();
  if (auto last = ctx.sessions_mtime.get()) text.reserve(last->size + (last->size >> 4) + 4096);
  {
    auto mem = ctx.sessions.lock();
    if (changed.store) merge_into(*mem, std::move(*changed.store));
    prepare_write(*mem);
    util::json::write_text(text, *mem);
  }
  if (text.capacity() > 4 * text.size() + (1u << 20)) text.shrink_to_fit();  // the store got much smaller
  // Every save replaces the file whole, so a killed process leaves a complete store; forcing it
  // to disk waits for the next save half a second on, or for Ctx::flush_deferred (end of turn,
  // exit), so that a turn's many saves do not each wait for the disk.
  const auto now = std::chrono::steady_clock::now();
  const bool flush = now - ctx.sessions_flush.get().last >= state::FlushState::kFlushInterval;
  util::FileStamp written;
  if (auto r = util::write_atomic(path, text, util::kSecretFileMode, &written, flush); !r) {
    util::log("{}", r.error());
    ctx.sessions_mtime.set(disk_mtime(ctx.data_dir));
    return;
  }
  ctx.sessions_mtime.set(written);
  auto f = ctx.sessions_flush.lock();
  if (flush) {
    f->last = now;
    f->unflushed = false;
  } else {
    f->unflushed = true;
  }
}

}  // namespace session
