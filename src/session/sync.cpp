#include "session/sync.hpp"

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

// Reads the file when it changed since this process last saw it; records the new stamp.
std::optional<SessionStore> read_if_changed(state::Ctx& ctx, bool set_aside_bad) {
  const auto path = ctx.data_dir / "sessions.json";
  auto stamp = disk_mtime(ctx.data_dir);
  {
    auto seen = ctx.sessions_mtime.lock();
    if (*seen == stamp) return std::nullopt;
    *seen = stamp;
  }
  if (!stamp) return std::nullopt;
  auto store = read_json(path);
  if (!store && set_aside_bad) util::set_aside_corrupt(path, "unreadable session store");
  return store;
}

}  // namespace

void merge_from_disk(state::Ctx& ctx, bool /*drop_missing*/) {
  auto file = read_if_changed(ctx, false);
  if (!file) return;
  auto mem = ctx.sessions.lock();
  merge_into(*mem, std::move(*file));
}

void persist(state::Ctx& ctx) {
  const auto path = ctx.data_dir / "sessions.json";
  util::FileLock lock(path);
  auto file = read_if_changed(ctx, true);
  {
    auto mem = ctx.sessions.lock();
    if (file) merge_into(*mem, std::move(*file));
    if (auto r = util::write_atomic(path, util::json::to_text(*mem)); !r) util::log("{}", r.error());
  }
  ctx.sessions_mtime.set(disk_mtime(ctx.data_dir));
}

}  // namespace session
