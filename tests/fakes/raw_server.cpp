#include "fakes/raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace fakes {
namespace {

using Clock = std::chrono::steady_clock;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for fd to become readable; false on time-out.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

}  // namespace

std::optional<std::string> RawRequest::header(std::string_view name) const {
  std::string_view rest(head);
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(eol + 2);  // request line
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

// ---- RawConnection ----

RawConnection::~RawConnection() { close(); }

std::optional<RawRequest> RawConnection::read_request(std::chrono::milliseconds timeout) { return read(timeout, true); }

std::optional<RawRequest> RawConnection::read_head(std::chrono::milliseconds timeout) { return read(timeout, false); }

std::optional<RawRequest> RawConnection::read(std::chrono::milliseconds timeout, bool body) {
  const auto deadline = Clock::now() + timeout;
  auto fill = [&]() -> bool {  // one read into buffered_; false on close, error or time-out
    if (fd_ < 0 || !wait_readable(fd_, deadline)) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawRequest r;
  r.head = buffered_.substr(0, end);
  std::string_view line(r.head);
  line = line.substr(0, line.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string_view::npos) {
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(
        line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
  }
  if (!body) {
    buffered_.erase(0, end + 4);
    return r;
  }
  size_t length = 0;
  if (auto cl = r.header("content-length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  if (auto expect = r.header("expect"); expect && length > 0 && buffered_.size() < end + 4 + length) {
    std::string e = *expect;
    for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (e == "100-continue" && !write("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (buffered_.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  r.body = buffered_.substr(end + 4, length);
  buffered_.erase(0, end + 4 + length);
  server_.record(r);
  return r;
}

bool RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_.mu_);
  server_.stop_cv_.wait_for(lock, d, [&] { return server_.stopping(); });
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    if (!wait_readable(fd_, deadline)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
  return false;
}

void RawConnection::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::reset() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fd_ = -1;
}

void RawConnection::shutdown_for_stop() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- RawServer ----

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
  acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    for (auto& c : open_) c->shutdown_for_stop();
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::record(RawRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

RawServer::Handler RawServer::reply(std::string bytes) {
  return [bytes = std::move(bytes)](RawConnection& c) {
    if (c.read_request()) c.write(bytes);
  };
}

void RawServer::stop_listening() {
  if (deaf_.exchange(true)) return;
  // A listening socket shut down leaves the listening state: connects are refused at once. The
  // acceptor wakes and ends.
  ::shutdown(listen_fd_, SHUT_RDWR);
  char b = 1;
  (void)!::write(wake_pipe_[1], &b, 1);
}

void RawServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping() || deaf_.load()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<RawConnection>(*this, fd);
    std::lock_guard lock(mu_);
    if (stopping_) return;  // conn's destructor closes fd
    ++connections_;
    open_.push_back(conn);
    handlers_.emplace_back([this, conn] {
      handler_(*conn);
      conn->close();
    });
  }
}

}  // namespace fakes
