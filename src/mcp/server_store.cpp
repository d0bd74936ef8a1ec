#include "mcp/server_store.hpp"

#include "state/store_io.hpp"

// Saving is compiled here, once, which keeps it out of the store's header.
template class state::JsonFile<std::vector<mcp::McpServer>>;

namespace mcp {

ServerStore::ServerStore(const std::filesystem::path& data_dir)
    : state::JsonFile<std::vector<McpServer>>(data_dir / "mcp_servers.json", state::Layout::Pretty,
                                              state::read_store<std::vector<McpServer>>(data_dir / "mcp_servers.json")) {}

std::optional<McpServer> ServerStore::find(std::string_view id) {
  return with([&](const std::vector<McpServer>& list) -> std::optional<McpServer> {
    for (const auto& s : list)
      if (s.id == id) return s;
    return std::nullopt;
  });
}

void ServerStore::store_session(std::string_view id, const std::string& session) {
  bool changed = false;
  {
    auto list = lock();
    for (auto& s : *list)
      if (s.id == id && s.session != session) {
        s.session = session;
        changed = true;
      }
  }
  if (changed) save();
}

}  // namespace mcp
