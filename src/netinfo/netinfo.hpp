#pragma once
// What this machine looks like on the network, for pairing devices: the private IPv4 and global
// IPv6 addresses of its interfaces, and the public address and port under which STUN servers
// (RFC 5389 Binding) see a UDP packet from it, with the NAT class that two such reports imply.
//
// A probe sends one Binding request to each server's first IPv4 and first IPv6 address, all at
// once from one UDP socket per address family, and waits one receive window (3 s) for the
// answers. An answer counts only when it comes from the address a request went to and carries
// that request's transaction id. Host names are resolved on the blocking pool first. Nothing here
// fails: every fault gives an empty list, null or "unknown". Any thread; stateless.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace netinfo {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
using TxId = std::array<uint8_t, 12>;

// One mapping as a server reported it.
struct Mapping {
  std::string ip;  // address text (RFC 5952 for IPv6)
  uint16_t port = 0;
  bool v6 = false;
  // "a.b.c.d:port" or "[addr]:port".
  std::string text() const;
  bool operator==(const Mapping&) const = default;
};

// What one server saw over IPv4 and over IPv6.
struct ServerResult {
  std::optional<Mapping> v4;
  std::optional<Mapping> v6;
};

struct LocalAddrs {
  std::vector<std::string> lan;   // private IPv4
  std::vector<std::string> lan6;  // global unicast IPv6 (2000::/3)
};

// The addresses of the interfaces, as text, in listing order (getifaddrs); empty on failure.
std::vector<std::string> interface_addresses();
// Keeps the private IPv4 and 2000::/3 IPv6 ones of `addrs` (address texts), in order.
LocalAddrs classify(const std::vector<std::string>& addrs);

// The ten servers probed when none are configured.
const std::vector<std::string>& builtin_servers();

// The 20-byte Binding request with this transaction id.
std::array<uint8_t, 20> binding_request(const TxId& id);
// The mapping of a Binding success response to the request with `id`: the first
// XOR-MAPPED-ADDRESS of at least 8 bytes decides; none when the datagram fails the checks.
std::optional<Mapping> decode_response(std::span<const uint8_t> datagram, const TxId& id);

struct ProbeOptions {
  std::chrono::milliseconds window{3000};  // the one receive window
  // The interface listing; empty: interface_addresses().
  std::function<std::vector<std::string>()> interfaces;
};

// Probes the servers (host:port texts) at once; results in list order.
std::vector<ServerResult> probe(const std::vector<std::string>& servers, const ProbeOptions& options = {});
// One server.
ServerResult stun_mapped(const std::string& server, const ProbeOptions& options = {});

// "unknown", "none", "cone" or "symmetric".
std::string nat_class(const LocalAddrs& local, const std::vector<ServerResult>& results);

// The network information object {"lan", "lan6", "nat", "pub4", "pub4_alt", "pub6"} of these
// addresses and results.
nlohmann::json info_object(const LocalAddrs& local, const std::vector<ServerResult>& results);

// Lists the interfaces, probes `servers` (the built-in list when absent or empty) and returns the
// network information object.
nlohmann::json lan_probe(const std::optional<std::vector<std::string>>& servers, const ProbeOptions& options = {});

}  // namespace netinfo
