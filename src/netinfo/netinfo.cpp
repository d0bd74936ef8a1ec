#include "netinfo/netinfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/ids.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace netinfo {

namespace {

using Json = nlohmann::json;

std::string ntop(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, addr, buf, sizeof buf)) return {};
  return buf;
}

// A resolved target: its address and which side of the server it is.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

bool same_source(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

// The first IPv4 and the first IPv6 address of "host:port"; none for a text without a port.
std::pair<std::optional<Target>, std::optional<Target>> resolve(const std::string& server) {
  std::pair<std::optional<Target>, std::optional<Target>> out;
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || colon + 1 >= server.size()) return out;
  std::string host = server.substr(0, colon);
  const std::string port = server.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return out;
  for (auto* a = res; a; a = a->ai_next) {
    auto& slot = a->ai_family == AF_INET ? out.first : a->ai_family == AF_INET6 ? out.second : out.first;
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || slot) continue;
    Target t;
    std::memcpy(&t.addr, a->ai_addr, a->ai_addrlen);
    t.len = a->ai_addrlen;
    slot = t;
  }
  ::freeaddrinfo(res);
  return out;
}

int open_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int ok = 0;
  if (family == AF_INET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  if (ok != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::string Mapping::text() const { return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port); }

std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      out.push_back(ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      out.push_back(ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr));
    }
  }
  ::freeifaddrs(list);
  return out;
}

LocalAddrs classify(const std::vector<std::string>& addrs) {
  LocalAddrs out;
  for (const auto& a : addrs) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      const auto* b = reinterpret_cast<const uint8_t*>(&v4);
      if (b[0] == 10 || (b[0] == 192 && b[1] == 168) || (b[0] == 172 && (b[1] & 0xF0) == 0x10)) {
        out.lan.push_back(ntop(AF_INET, &v4));
      }
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      if ((v6.s6_addr[0] & 0xE0) == 0x20) out.lan6.push_back(ntop(AF_INET6, &v6));
    }
  }
  return out;
}

const std::vector<std::string>& builtin_servers() {
  static const std::vector<std::string> list = [] {
    // QAV_STUN_SERVERS (comma-separated) stands in for the public list, so that test runs stay
    // on loopback.
    if (const char* env = std::getenv("QAV_STUN_SERVERS"); env && *env) {
      std::vector<std::string> out;
      for (const auto& piece : util::split_list_text(env))
        if (auto t = util::trim(piece); !t.empty()) out.emplace_back(t);
      return out;
    }
    return std::vector<std::string>{
        "stun.cloudflare.com:3478",   "stun.nextcloud.com:3478", "stun.l.google.com:19302",
        "stun.sipgate.net:3478",      "stun.voipgate.com:3478",  "stun.nextcloud.com:443",
        "stun.stunprotocol.org:3478", "stun.antisip.com:3478",   "stun.voip.blackberry.com:3478",
        "stun.freeswitch.org:3478"};
  }();
  return list;
}

std::array<uint8_t, 20> binding_request(const TxId& id) {
  std::array<uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), r.begin() + 8);
  return r;
}

std::optional<Mapping> decode_response(std::span<const uint8_t> d, const TxId& id) {
  if (d.size() < 24 || d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return std::nullopt;
  size_t pos = 20;
  while (pos + 4 <= d.size()) {
    const uint16_t type = be16(&d[pos]);
    const size_t len = be16(&d[pos + 2]);
    const size_t value = pos + 4;
    if (type == 0x0020 && len >= 8) {
      if (value + len > d.size()) return std::nullopt;
      const uint8_t family = d[value + 1];
      Mapping m;
      m.port = uint16_t(be16(&d[value + 2]) ^ 0x2112);
      if (family == 0x01) {
        uint8_t a[4];
        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) a[i] = d[value + 4 + i] ^ cookie[i];
        m.ip = ntop(AF_INET, a);
        return m;
      }
      if (family == 0x02 && len >= 20) {
        uint8_t a[16];
        uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
        std::copy(id.begin(), id.end(), mask + 4);
        for (int i = 0; i < 16; ++i) a[i] = d[value + 4 + i] ^ mask[i];
        m.ip = ntop(AF_INET6, a);
        m.v6 = true;
        return m;
      }
      return std::nullopt;
    }
    pos = value + ((len + 3) / 4) * 4;
  }
  return std::nullopt;
}

std::vector<ServerResult> probe(const std::vector<std::string>& servers, const ProbeOptions& options) {
  std::vector<ServerResult> results(servers.size());
  // Names resolve at the same time, on the blocking pool.
  std::vector<std::future<std::pair<std::optional<Target>, std::optional<Target>>>> pending;
  pending.reserve(servers.size());
  for (const auto& s : servers) pending.push_back(util::Pool::global().submit([s] { return resolve(s); }));

  struct Sent {
    size_t server;
    bool v6;
    Target target;
    TxId id;
    bool settled = false;
  };
  std::vector<Sent> sent;
  const int fd4 = open_socket(AF_INET);
  const int fd6 = open_socket(AF_INET6);
  for (size_t i = 0; i < pending.size(); ++i) {
    std::pair<std::optional<Target>, std::optional<Target>> t;
    try {
      t = pending[i].get();
    } catch (...) {
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      const auto& target = side == 0 ? t.first : t.second;
      const int fd = side == 0 ? fd4 : fd6;
      if (!target || fd < 0) continue;
      Sent s{i, side == 1, *target, {}};
      const auto bytes = util::random_bytes(12);
      std::copy(bytes.begin(), bytes.end(), s.id.begin());
      const auto req = binding_request(s.id);
      if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&s.target.addr), s.target.len) ==
          ssize_t(req.size())) {
        sent.push_back(s);
      }
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + options.window;
  size_t open = sent.size();
  std::array<uint8_t, 1024> buf{};
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
    const int n = ::poll(fds, 2, int(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.fd < 0 || !(p.revents & POLLIN)) continue;
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t got =
            ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) break;
        if (got < 20) continue;
        for (auto& s : sent) {
          if (s.settled || (p.fd == fd6) != s.v6 || !same_source(from, s.target.addr)) continue;
          if (!std::equal(s.id.begin(), s.id.end(), buf.begin() + 8)) continue;
          s.settled = true;
          --open;
          auto m = decode_response(std::span<const uint8_t>(buf.data(), size_t(got)), s.id);
          (s.v6 ? results[s.server].v6 : results[s.server].v4) = std::move(m);
          break;
        }
      }
    }
  }
  if (fd4 >= 0) ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
  return results;
}

ServerResult stun_mapped(const std::string& server, const ProbeOptions& options) {
  return probe({server}, options).front();
}

std::string nat_class(const LocalAddrs& local, const std::vector<ServerResult>& results) {
  const Mapping* m1 = nullptr;
  const Mapping* m2 = nullptr;
  for (const auto& r : results) {
    if (!r.v4) continue;
    if (!m1) {
      m1 = &*r.v4;
    } else {
      m2 = &*r.v4;
      break;
    }
  }
  if (!m1) return "unknown";
  for (const auto& a : local.lan) {
    if (a == m1->ip) return "none";
  }
  if (m2) return m1->port == m2->port ? "cone" : "symmetric";
  return "unknown";
}

Json info_object(const LocalAddrs& local, const std::vector<ServerResult>& results) {
  Json pub4 = nullptr, pub4_alt = nullptr, pub6 = nullptr;
  for (const auto& r : results) {
    if (!r.v4) continue;
    if (pub4.is_null()) {
      pub4 = r.v4->text();
    } else {
      pub4_alt = r.v4->text();
      break;
    }
  }
  for (const auto& r : results) {
    if (r.v6) {
      pub6 = r.v6->text();
      break;
    }
  }
  if (pub6.is_null() && !local.lan6.empty()) pub6 = local.lan6.front();
  Json out = Json::object();
  out["lan"] = local.lan;
  out["lan6"] = local.lan6;
  out["nat"] = nat_class(local, results);
  out["pub4"] = pub4;
  out["pub4_alt"] = pub4_alt;
  out["pub6"] = pub6;
  return out;
}

Json lan_probe(const std::optional<std::vector<std::string>>& servers, const ProbeOptions& options) {
  const auto local = classify(options.interfaces ? options.interfaces() : interface_addresses());
  const auto& list = servers && !servers->empty() ? *servers : builtin_servers();
  return info_object(local, probe(list, options));
}

}  // namespace netinfo
