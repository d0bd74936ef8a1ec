#pragma once
// Looks for MCP servers on a range of TCP ports of one host: a short connection test per port,
// then the client handshake on the ports that accepted. Stores nothing. Any thread may call
// these; they block until the scan is over (or their stop_token fires).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/record.hpp"
#include "util/result.hpp"

namespace mcp {

// A server that completed the handshake: the URL that answered ("http://" and the probed
// address, followed by "/mcp" when only that path did), and what the server reported.
struct Discovered {
  std::string url;
  std::string name;
  std::string version;
  std::string protocol;
  std::string session;

  bool operator==(const Discovered&) const = default;
};

// At most this many ports per scan.
inline constexpr unsigned kMaxScanPorts = 2048;

// Probes every port from `start` to `end` of `host` (blank: 127.0.0.1) and returns the servers
// found, in ascending port order. At most a few hundred sockets are open at once, so a full scan
// stays within a process's usual limit of open files; each port gets 600 ms to accept.
Result<std::vector<Discovered>> discover(std::string_view host, uint16_t start, uint16_t end,
                                         std::stop_token stop = {});

// One port: a TCP connection test of at most 600 ms (closed at once, nothing sent), then the
// MCP handshake at the root path and, when that fails, at "/mcp", both within the client's
// limit of one request.
std::optional<Discovered> probe_port(std::string_view host, uint16_t port, std::stop_token stop = {});

}  // namespace mcp

template <>
struct util::json::Record<mcp::Discovered> {
  using T = mcp::Discovered;
  static constexpr std::string_view name = "Discovered";
  static constexpr auto fields = std::tuple{field("url", &T::url), field("name", &T::name),
                                            field("version", &T::version), field("protocol", &T::protocol),
                                            field("session", &T::session)};
};
