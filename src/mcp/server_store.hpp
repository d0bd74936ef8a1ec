#pragma once
// The configured MCP servers of a process ("mcp_servers.json", pretty-printed).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_record.hpp"
#include "state/store.hpp"

namespace mcp {

class ServerStore : public state::JsonFile<std::vector<McpServer>> {
 public:
  // Reads "mcp_servers.json" of `data_dir`; missing or unreadable: none. Writes nothing.
  explicit ServerStore(const std::filesystem::path& data_dir);

  // A copy of the server with exactly this id.
  std::optional<McpServer> find(std::string_view id);

  // Keeps a renewed session in the server with this id and saves the list; nothing when the
  // server is gone or already holds that session.
  void store_session(std::string_view id, const std::string& session);
};

}  // namespace mcp
