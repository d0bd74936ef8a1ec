#pragma once
// A configured MCP server ("mcp_servers.json").
#include <map>
#include <string>
#include <vector>

#include "util/record.hpp"

namespace mcp {

enum class McpTransport { Http, Stdio };

struct McpServer {
  std::string id;
  std::string name;
  std::string url;
  McpTransport transport = McpTransport::Http;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string version;
  std::string protocol;
  std::string session;
  bool enabled = true;
  std::string connected_at;
};

// Reserved for a standard-input transport, which is not built: every server is reached over
// HTTP at its `url`, and nothing creates such a session.
class StdioSession;

}  // namespace mcp

template <>
struct util::json::Codec<mcp::McpTransport> {
  static ReadResult<mcp::McpTransport> read(const Node& n) {
    const Json& v = n.value();
    if (!v.is_string()) return std::unexpected(type_error(v, "unit variant McpTransport"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "http") return mcp::McpTransport::Http;
    if (s == "stdio") return mcp::McpTransport::Stdio;
    return std::unexpected(ReadError{fmt::format("unknown variant `{}`, expected `http` or `stdio`", s), {}});
  }
  static OJson write(mcp::McpTransport t) { return t == mcp::McpTransport::Http ? "http" : "stdio"; }
};

template <>
struct util::json::Record<mcp::McpServer> {
  using T = mcp::McpServer;
  static constexpr std::string_view name = "McpServer";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("url", &T::url, kDefault),
      field("transport", &T::transport, kDefault),
      field("command", &T::command, kDefault),
      field("args", &T::args, kDefault),
      field("env", &T::env, kDefault),
      field("version", &T::version, kDefault),
      field("protocol", &T::protocol, kDefault),
      field("session", &T::session, kDefault),
      field("enabled", &T::enabled, kDefault),
      field("connected_at", &T::connected_at)};
};
