#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "crash/crash.hpp"
#include "net/http_connection.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

PeerAddress peer_of(const sockaddr_storage& ss) {
  PeerAddress p;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    p.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    p.port = ntohs(a->sin6_port);
  }
  p.ip = buf;
  return p;
}

// Answers a connection over the limit without reading its request, then closes it.
void refuse_busy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "content-type: text/plain; charset=utf-8\r\n"
      "content-length: 21\r\n"
      "retry-after: 1\r\n"
      "connection: close\r\n"
      "\r\n"
      "too many connections\n";
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

// ---- Slots -----------------------------------------------------------------------------------

namespace detail {

namespace {

// The idle connection that has waited longest, of peer `ip` or, with nullptr, of all.
std::map<int, Slot>::iterator oldest_idle(RunState& s, const std::string* ip) {
  auto best = s.slots.end();
  for (auto it = s.slots.begin(); it != s.slots.end(); ++it) {
    const Slot& slot = it->second;
    if (!slot.idle || slot.evicted || (ip != nullptr && slot.ip != *ip)) continue;
    if (best == s.slots.end() || slot.idle_since < best->second.idle_since) best = it;
  }
  return best;
}

// Frees the connection's slot now and wakes its thread (a shut-down socket reads as closed),
// which then ends. Its thread stays counted in `active` until it has.
void evict(RunState& s, std::map<int, Slot>::iterator it) {
  Slot& slot = it->second;
  slot.evicted = true;
  ++s.evicted;
  if (auto p = s.per_peer.find(slot.ip); p != s.per_peer.end() && --p->second == 0) s.per_peer.erase(p);
  ::shutdown(it->first, SHUT_RDWR);
}

}  // namespace

bool RunState::admit(int fd, const std::string& ip) {
  std::lock_guard lock(mu);
  if (options.max_per_peer > 0) {
    auto p = per_peer.find(ip);
    if (p != per_peer.end() && p->second >= options.max_per_peer) {
      auto victim = oldest_idle(*this, &ip);
      if (victim == slots.end()) return false;
      evict(*this, victim);
    }
  }
  if (active - evicted >= options.max_connections) {
    auto victim = oldest_idle(*this, nullptr);
    if (victim == slots.end()) return false;
    evict(*this, victim);
  }
  slots[fd] = Slot{.ip = ip};
  ++per_peer[ip];
  ++active;
  return true;
}

bool RunState::set_idle(int fd, bool idle) {
  std::lock_guard lock(mu);
  auto it = slots.find(fd);
  if (it == slots.end() || it->second.evicted) return false;
  it->second.idle = idle;
  if (idle) it->second.idle_since = std::chrono::steady_clock::now();
  return true;
}

void RunState::release(int fd) {
  {
    std::lock_guard lock(mu);
    if (auto it = slots.find(fd); it != slots.end()) {
      if (it->second.evicted) {
        --evicted;
      } else if (auto p = per_peer.find(it->second.ip); p != per_peer.end() && --p->second == 0) {
        per_peer.erase(p);
      }
      slots.erase(it);
    }
    // Closed under the lock, so that the number cannot be reused by an accept before the slot
    // is gone.
    ::close(fd);
    --active;
  }
  cv.notify_all();
}

}  // namespace detail

struct Server::Impl {
  ServerOptions options;
  Router router;

  mutable std::mutex mu;  // guards the members below (start/stop/accessors)
  std::shared_ptr<detail::RunState> run;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  uint16_t bound_port = 0;
  std::string bound_host;

  void accept_loop(std::shared_ptr<detail::RunState> state, int listen_fd) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
    while (!state->stopping.load()) {
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        util::log("{}: poll on the listener failed: {}", state->options.name, std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (p[1].revents & POLLIN) break;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
        util::log("{}: accept failed: {}", state->options.name, std::strerror(err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      PeerAddress peer = peer_of(ss);
      if (!state->admit(fd, peer.ip)) {
        refuse_busy(fd);
        continue;
      }
      try {
        std::thread([state, fd, peer] { detail::serve_connection(state, fd, peer); }).detach();
      } catch (const std::system_error& e) {
        util::log("{}: cannot start a connection thread: {}", state->options.name, e.what());
        state->release(fd);
      }
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Server::Server(Router router, ServerOptions options) : Server(std::move(options)) {
  impl_->router = std::move(router);
}

Server::~Server() { stop(); }

Router& Server::router() { return impl_->router; }

const ServerOptions& Server::options() const { return impl_->options; }

Result<uint16_t> Server::start(std::string_view host_in, uint16_t port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->run) return fail("{}: already running on port {}", impl_->options.name, impl_->bound_port);

  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";

  // The candidates: the literal address, or every address the name resolves to.
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    candidates.emplace_back(addr, port);
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
    if (candidates.empty()) return fail("no address found for {}", host);
  }

  // The first candidate that binds is used; when none does, the last error counts.
  std::unique_ptr<tcp::acceptor> acceptor;
  for (const auto& endpoint : candidates) {
    auto a = std::make_unique<tcp::acceptor>(impl_->io);
    ec = {};
    a->open(endpoint.protocol(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(endpoint, ec);
    if (!ec) a->listen(impl_->options.backlog, ec);
    if (!ec) a->native_non_blocking(true, ec);
    if (!ec) {
      acceptor = std::move(a);
      break;
    }
  }
  if (!acceptor) return fail(ec.message());
  auto local = acceptor->local_endpoint(ec);
  if (ec) return fail(ec.message());

  auto state = std::make_shared<detail::RunState>();
  state->options = impl_->options;
  state->router = std::make_shared<const Router>(impl_->router);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return fail("cannot create an eventfd: {}", std::strerror(errno));

  int listen_fd = acceptor->native_handle();
  try {
    impl_->accept_thread = std::thread([impl = impl_.get(), state, listen_fd] {
      util::set_thread_name(state->options.name + "-accept");
      crash::prepare_thread();
      impl->accept_loop(state, listen_fd);
    });
  } catch (const std::system_error& e) {
    return fail("cannot start the accept thread: {}", e.what());
  }
  impl_->acceptor = std::move(acceptor);
  impl_->run = std::move(state);
  impl_->bound_port = local.port();
  impl_->bound_host = local.address().to_string();
  return impl_->bound_port;
}

void Server::stop() {
  std::unique_lock lock(impl_->mu);
  auto state = std::move(impl_->run);
  if (!state) return;
  state->stopping.store(true);
  uint64_t one = 1;
  (void)!::write(state->stop_fd, &one, sizeof one);
  state->stop.request_stop();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  boost::system::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  impl_->acceptor.reset();
  impl_->bound_port = 0;
  impl_->bound_host.clear();
  lock.unlock();

  std::unique_lock slock(state->mu);
  if (!state->cv.wait_for(slock, state->options.stop_grace, [&] { return state->active == 0; })) {
    // Past the grace period: cut the remaining connections off.
    for (const auto& [fd, slot] : state->slots) ::shutdown(fd, SHUT_RDWR);
    if (!state->cv.wait_for(slock, std::chrono::milliseconds(250),
                            [&] { return state->active == 0; })) {
      util::log("{}: stopped with {} connection thread(s) still running", state->options.name,
                state->active);
    }
  }
}

bool Server::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->run != nullptr;
}

uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

std::string Server::host() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_host;
}

std::string Server::base_url() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->run) return {};
  if (impl_->bound_host.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", impl_->bound_host, impl_->bound_port);
  }
  return fmt::format("http://{}:{}", impl_->bound_host, impl_->bound_port);
}

size_t Server::active_connections() const {
  std::shared_ptr<detail::RunState> state;
  {
    std::lock_guard lock(impl_->mu);
    state = impl_->run;
  }
  if (!state) return 0;
  std::lock_guard lock(state->mu);
  return state->active;
}

}  // namespace net
