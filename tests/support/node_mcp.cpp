#include "support/node_mcp.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_paths.hpp"
#include "test_support.hpp"

namespace testsupport {

namespace fs = std::filesystem;

fs::path node_dir() { return fs::path(QAV_SOURCE_DIR) / "tests" / "node"; }

std::string node_mcp_unavailable() {
  if (qav_test::find_program("node").empty()) return "node is not installed";
  if (!fs::exists(node_dir() / "node_modules" / "@modelcontextprotocol" / "sdk"))
    return "the MCP SDK is not installed: run `npm ci` in " + node_dir().string();
  return {};
}

namespace {

// Waits for the first line of a node server's standard output: the port it listens on.
uint16_t wait_for_port(BackgroundProcess& proc, std::string& error) {
  // Node takes a moment to load the SDK, longer on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string& out = proc.output_so_far();
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      auto port = static_cast<uint16_t>(std::atoi(out.substr(0, nl).c_str()));
      if (port == 0) error = "unexpected output: " + out;
      return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto r = proc.wait(std::chrono::seconds(1));
  error = "the server did not start: " + r.err;
  return 0;
}

std::string http_url(const std::string& host, uint16_t port, std::string_view path) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + std::string(path);
}

}  // namespace

std::string everything_unavailable() {
  if (auto why = node_mcp_unavailable(); !why.empty()) return why;
  if (!fs::exists(node_dir() / "node_modules" / "@modelcontextprotocol" / "server-everything"))
    return "the reference MCP server is not installed: run `npm ci` in " + node_dir().string();
  return {};
}

EverythingServer::EverythingServer(std::string host, uint16_t port) : host_(std::move(host)) {
  proc_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "node", (node_dir() / "everything_server.mjs").string(), "--host", host_, "--port", std::to_string(port)});
  port_ = wait_for_port(*proc_, error_);
}

std::string EverythingServer::url(std::string_view path) const { return http_url(host_, port_, path); }

void EverythingServer::stop() { proc_.reset(); }

NodeMcpServer::NodeMcpServer(NodeMcpOptions options) : options_(std::move(options)) {
  std::vector<std::string> argv = {"node", (node_dir() / "mcp_server.mjs").string(), "--host", options_.host,
                                   "--port", std::to_string(options_.port), "--name", options_.name};
  if (options_.json) argv.push_back("--json");
  if (options_.next_free) argv.push_back("--next-free");
  if (options_.delay_ms > 0) argv.insert(argv.end(), {"--delay-ms", std::to_string(options_.delay_ms)});
  proc_ = std::make_unique<BackgroundProcess>(argv);
  port_ = wait_for_port(*proc_, error_);
}

std::string NodeMcpServer::url(std::string_view path) const { return http_url(options_.host, port_, path); }

}  // namespace testsupport
