#include "mcp/discover.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "mcp/client.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::milliseconds(600);
// Sockets open at once during the connection pass: far below the usual limit of 1024 files.
constexpr size_t kWindow = 256;
// Handshakes at once; only ports that accepted a connection get one.
constexpr size_t kHandshakes = 64;

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

std::string_view bare_host(std::string_view host) {
  host = util::trim(host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

std::vector<Addr> addrs_of(const addrinfo* list) {
  std::vector<Addr> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

std::vector<Addr> lookup(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  auto out = addrs_of(list);
  ::freeaddrinfo(list);
  return out;
}

// The addresses of a host, looked up within `deadline`; none when that fails or takes too long.
// A name lookup cannot be interrupted, so it runs on a thread of its own that may outlive the wait.
std::vector<Addr> resolve(std::string_view host, Clock::time_point deadline) {
  std::string h(bare_host(host));
  if (h.empty()) return {};
  if (auto numeric = lookup(h, AI_NUMERICHOST); !numeric.empty()) return numeric;
  struct Shared {
    std::mutex mu;
    std::vector<Addr> addrs;
  };
  auto shared = std::make_shared<Shared>();
  util::Task task;
  try {
    task = util::spawn("mcp-resolve", [shared, h] {
      auto found = lookup(h, 0);
      std::lock_guard lock(shared->mu);
      shared->addrs = std::move(found);
    });
  } catch (const std::system_error&) {
    return {};
  }
  if (!task.wait_until(util::Deadline::at(deadline))) return {};
  std::lock_guard lock(shared->mu);
  return shared->addrs;
}

Addr with_port(Addr a, uint16_t port) {
  if (a.family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&a.sa)->sin6_port = htons(port);
  return a;
}

// One port's connection test: its addresses in turn, until one accepts or its time is up.
struct Attempt {
  size_t index = 0;  // into the list of ports
  uint16_t port = 0;
  size_t addr = 0;
  int fd = -1;
  Clock::time_point deadline;
};

enum class Step { Pending, Open, Closed, NoFiles };

// Starts connecting to the attempt's next address. Pending: a connect is in flight on a.fd.
Step connect_next(Attempt& a, const std::vector<Addr>& addrs) {
  for (; a.addr < addrs.size(); ++a.addr) {
    if (Clock::now() >= a.deadline) return Step::Closed;
    const Addr target = with_port(addrs[a.addr], a.port);
    int fd = ::socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) return Step::NoFiles;
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.sa), target.len) == 0) {
      ::close(fd);
      return Step::Open;
    }
    if (errno == EINPROGRESS) {
      a.fd = fd;
      return Step::Pending;
    }
    ::close(fd);
  }
  return Step::Closed;
}

// Which of `ports` accept a TCP connection, each within 600 ms of its own start (and before
// `overall`). At most kWindow connects are in flight; a port whose socket cannot be opened for
// lack of files waits for a slot instead of counting as closed.
std::vector<bool> connection_pass(const std::vector<Addr>& addrs, const std::vector<uint16_t>& ports,
                                  Clock::time_point overall, std::stop_token stop) {
  std::vector<bool> open(ports.size(), false);
  if (addrs.empty()) return open;
  std::vector<Attempt> active;
  std::vector<pollfd> fds;
  size_t next = 0;
  auto settle = [&](Attempt& a, Step s) {
    if (s == Step::Open) open[a.index] = true;
    return s == Step::Pending;
  };
  while (next < ports.size() || !active.empty()) {
    if (stop.stop_requested()) break;
    while (active.size() < kWindow && next < ports.size()) {
      Attempt a{next, ports[next], 0, -1, std::min(Clock::now() + kConnectLimit, overall)};
      Step s = connect_next(a, addrs);
      if (s == Step::NoFiles && !active.empty()) break;  // retried once a socket is closed
      ++next;
      if (settle(a, s)) active.push_back(a);
    }
    if (active.empty()) continue;

    fds.clear();
    auto soonest = active.front().deadline;
    for (const auto& a : active) {
      fds.push_back({a.fd, POLLOUT, 0});
      soonest = std::min(soonest, a.deadline);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    int timeout = static_cast<int>(std::clamp<long long>(wait, 0, 100));  // wakes for a stop request
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    const auto now = Clock::now();
    std::vector<Attempt> still;
    for (size_t i = 0; i < active.size(); ++i) {
      Attempt a = active[i];
      if (fds[i].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        ::close(a.fd);
        a.fd = -1;
        if (err == 0) {
          open[a.index] = true;
          continue;
        }
        ++a.addr;
        if (settle(a, connect_next(a, addrs))) still.push_back(a);
      } else if (now >= a.deadline) {
        ::close(a.fd);
      } else {
        still.push_back(a);
      }
    }
    active = std::move(still);
  }
  for (auto& a : active) ::close(a.fd);
  return open;
}

// The handshake at the port's root, then at "/mcp", where most servers listen.
std::optional<Discovered> handshake(std::string_view host, uint16_t port, std::stop_token stop) {
  const std::string base = "http://" + config::join_host_port(host, port);
  auto c = client();
  if (!c) return std::nullopt;
  // Both paths share one limit, so a port that never answers costs no more than before.
  const util::Deadline deadline(kRequestLimit);
  for (const std::string& url : {base, base + "/mcp"}) {
    if (stop.stop_requested() || deadline.expired()) break;
    auto hs = initialize(*c, url, stop, deadline);
    if (!hs) continue;
    // The probe only looks: the session it opened is ended at once, as a removal ends one.
    McpServer probed;
    probed.url = url;
    probed.session = hs->session;
    end_session(probed, stop);
    return Discovered{url, std::move(hs->name), std::move(hs->version), std::move(hs->protocol), std::move(hs->session)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Discovered> probe_port(std::string_view host, uint16_t port, std::stop_token stop) {
  const auto deadline = Clock::now() + kConnectLimit;
  auto addrs = resolve(host, deadline);
  if (!connection_pass(addrs, {port}, deadline, stop).front()) return std::nullopt;
  return handshake(host, port, stop);
}

Result<std::vector<Discovered>> discover(std::string_view host, uint16_t start, uint16_t end, std::stop_token stop) {
  std::string h(util::trim(host));
  if (h.empty()) h = "127.0.0.1";
  if (end < start) return fail("端口范围无效（结束 < 开始）");
  if (static_cast<unsigned>(end - start) > kMaxScanPorts - 1) return fail("一次最多扫描 2048 个端口");

  std::vector<uint16_t> ports;
  for (unsigned p = start; p <= end; ++p) ports.push_back(static_cast<uint16_t>(p));
  // One lookup serves every port: the host is the same.
  auto addrs = resolve(h, Clock::now() + kConnectLimit);
  auto open = connection_pass(addrs, ports, Clock::time_point::max(), stop);
  std::vector<uint16_t> candidates;
  for (size_t i = 0; i < ports.size(); ++i)
    if (open[i]) candidates.push_back(ports[i]);

  // Handshakes on the open ports, a bounded number at a time; results keep their port's place.
  std::vector<std::optional<Discovered>> found(candidates.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < candidates.size();) found[i] = handshake(h, candidates[i], stop);
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(candidates.size(), kHandshakes);
    for (size_t i = 1; i < n; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the calling thread and those started do the rest
      }
    }
    work();
  }
  std::vector<Discovered> servers;
  for (auto& f : found)
    if (f) servers.push_back(std::move(*f));
  return servers;
}

}  // namespace mcp
