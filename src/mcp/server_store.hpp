#pragma once
// The configured MCP servers of a process ("mcp_servers.json", pretty-printed).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_record.hpp"
#include "state/store.hpp"
#include "util/fs.hpp"
#include "util/guarded.hpp"

namespace mcp {

// The desktop adds, pauses and removes servers; any process (its worker above all) renews a
// server's session. So every process follows the file: a lookup reads it again once another
// process has written it, and a renewed session goes into the file as it stands, never written
// from a list that may miss what the other process saved since.
class ServerStore : public state::JsonFile<std::vector<McpServer>> {
 public:
  // Reads "mcp_servers.json" of `data_dir`; missing or unreadable: none. Writes nothing.
  explicit ServerStore(const std::filesystem::path& data_dir);

  // A copy of the server with exactly this id, as the file holds it now.
  std::optional<McpServer> find(std::string_view id);

  // Writes the list (under the file's lock, which store_session takes too).
  void save();

  // A change of the list as one step against other processes: under the file's lock, the file's
  // list is taken when another process wrote it, `edit` changes it, and the list is saved when
  // `edit` answers true. Answers what `edit` answered.
  bool edit(const std::function<bool(std::vector<McpServer>&)>& edit);

  // Keeps a renewed session in the server with this id, in memory and in the file as it stands;
  // nothing when the server is gone or already holds that session.
  void store_session(std::string_view id, const std::string& session);

  // Takes the file's list when another process has written it since this one last read or wrote
  // it; a file that does not read leaves the list as it is.
  void refresh();

 private:
  ServerStore(const std::filesystem::path& path, std::optional<util::FileStamp> stamp);

  util::Guarded<std::optional<util::FileStamp>> seen_;
};

}  // namespace mcp
