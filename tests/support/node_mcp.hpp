#pragma once
// The real MCP server of the tests (tests/node/mcp_server.mjs: the official SDK's McpServer over
// streamable HTTP) as a child process. It serves every path and is killed with the object.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace testsupport {

// tests/node: the test scripts and their npm packages.
std::filesystem::path node_dir();

// Why the MCP SDK cannot run on this machine (no node, SDK not installed); empty when it can.
std::string node_mcp_unavailable();

struct NodeMcpOptions {
  bool json = false;             // plain JSON answers instead of server-sent events
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool next_free = false;        // the first free port from `port` upwards
  std::string name = "node-mcp-test";
  int delay_ms = 0;              // holds each "initialize" answer back
};

class NodeMcpServer {
 public:
  // Starts the server and waits until it listens; port() is 0 when it did not (error() says why).
  explicit NodeMcpServer(NodeMcpOptions options = {});
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // "http://HOST:PORT" followed by the path.
  std::string url(std::string_view path = "/mcp") const;

 private:
  NodeMcpOptions options_;
  std::unique_ptr<BackgroundProcess> proc_;
  uint16_t port_ = 0;
  std::string error_;
};

// Why the public reference server cannot run here; empty when it can.
std::string everything_unavailable();

// The public reference MCP server ("everything", tests/node/everything_server.mjs) in streamable
// HTTP mode at "/mcp", bound to `host` only. Killed with the object, or by stop().
class EverythingServer {
 public:
  // Starts it (on `port`, 0 for any free one) and waits until it listens; port() is 0 when it
  // did not (error() says why).
  explicit EverythingServer(std::string host = "127.0.0.1", uint16_t port = 0);
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  std::string url(std::string_view path = "/mcp") const;
  // Kills it (by its process id) and waits for it to end.
  void stop();

 private:
  std::string host_;
  std::unique_ptr<BackgroundProcess> proc_;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace testsupport
