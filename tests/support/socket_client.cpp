#include "support/socket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace testsupport {

RawClient::~RawClient() { close(); }

bool RawClient::connect(uint16_t port, const char* ip, const char* from) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  eof_ = false;
  buf_.clear();
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::read_more(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string RawClient::read_until(std::string_view until, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find(until) == std::string::npos) {
    if (!read_more(deadline)) break;
  }
  return buf_;
}

std::string RawClient::read_to_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_more(deadline)) {
  }
  return buf_;
}

std::string RawClient::read_response(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(deadline)) return {};
  }
  size_t length = 0;
  std::string head = buf_.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
    length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
  }
  size_t total = head_end + 4 + length;
  while (buf_.size() < total) {
    if (!read_more(deadline)) break;
  }
  std::string out = buf_.substr(0, std::min(total, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::close_with_reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

uint16_t RawClient::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Tricklers::Tricklers(uint16_t port, int count, int addresses) : port_(port) {
  for (int i = 0; i < count; ++i) {
    froms_.push_back(addresses == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % addresses));
    clients_.push_back(nullptr);
  }
  for (size_t i = 0; i < clients_.size(); ++i) reconnect(i);
  thread_ = std::thread([this] {
    while (!done_.load()) {
      for (size_t i = 0; i < clients_.size() && !done_.load(); ++i) {
        if (!clients_[i] || !clients_[i]->send("a")) reconnect(i);
      }
      for (int k = 0; k < 10 && !done_.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

Tricklers::~Tricklers() {
  done_ = true;
  thread_.join();
}

void Tricklers::reconnect(size_t i) {
  auto k = std::make_unique<RawClient>();
  if (k->connect(port_, "127.0.0.1", froms_[i].c_str()) && k->send("GET /fine HTTP/1.1\r\nX-Slow: ")) {
    clients_[i] = std::move(k);
  } else {
    clients_[i] = nullptr;
  }
  ++reconnects_;
}

}  // namespace testsupport
