#include "mcp/server_store.hpp"

#include "state/store_io.hpp"
#include "util/file_lock.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<mcp::McpServer>>;

namespace mcp {

using List = std::vector<McpServer>;

// The stamp is taken before the read: a write between the two is read again at the next look.
ServerStore::ServerStore(const std::filesystem::path& data_dir)
    : ServerStore(data_dir / "mcp_servers.json", util::file_stamp(data_dir / "mcp_servers.json")) {}

ServerStore::ServerStore(const std::filesystem::path& path, std::optional<util::FileStamp> stamp)
    : state::JsonFile<List>(path, state::Layout::Pretty, state::read_store<List>(path)) {
  seen_.set(stamp);
}

void ServerStore::refresh() {
  const auto stamp = util::file_stamp(path());
  if (!stamp || *seen_.lock() == stamp) return;
  auto read = state::reread_json<List>(path());
  if (!read) return;
  set(std::move(*read).value_or(List{}));
  seen_.set(stamp);
}

std::optional<McpServer> ServerStore::find(std::string_view id) {
  refresh();
  return with([&](const List& list) -> std::optional<McpServer> {
    for (const auto& s : list)
      if (s.id == id) return s;
    return std::nullopt;
  });
}

void ServerStore::save() {
  util::FileLock lock(path());
  state::JsonFile<List>::save();
  seen_.set(util::file_stamp(path()));
}

bool ServerStore::edit(const std::function<bool(List&)>& edit) {
  util::FileLock lock(path());
  refresh();
  if (!with(edit)) return false;
  state::JsonFile<List>::save();
  seen_.set(util::file_stamp(path()));
  return true;
}

void ServerStore::store_session(std::string_view id, const std::string& session) {
  util::FileLock lock(path());
  auto renew = [&](List& list) {
    bool changed = false;
    for (auto& s : list)
      if (s.id == id && s.session != session) {
        s.session = session;
        changed = true;
      }
    return changed;
  };
  auto read = state::reread_json<List>(path());
  if (!read || !*read) {
    // Nothing to renew in the file (gone, or not readable now): the session stays in memory.
    with(renew);
    return;
  }
  List on_disk = std::move(**read);
  const bool changed = renew(on_disk);
  set(on_disk);
  if (changed) state::JsonFile<List>::save();
  seen_.set(util::file_stamp(path()));
}

}  // namespace mcp
