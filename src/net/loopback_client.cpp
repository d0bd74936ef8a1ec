#include "net/loopback_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "util/utf8.hpp"

namespace net {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::beast::error_code;

struct Target {
  sockaddr_in addr{};
  std::string host;  // "127.0.0.1:51234", for the host field
  std::string path;  // "/w/chat"
};

std::optional<Target> parse_target(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || util::ascii_lower(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  Target t;
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const size_t colon = authority.rfind(':');
  const std::string ip(authority.substr(0, colon));
  unsigned port = 80;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  }
  t.addr.sin_family = AF_INET;
  t.addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &t.addr.sin_addr) != 1) return std::nullopt;
  t.host = std::string(authority);
  return t;
}

bool has_field(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return util::ascii_lower(h.name) == name; });
}

// Beast's response parser, feeding a Response directly.
class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(Response& out) : out_(out) {
    body_limit(boost::none);
    header_limit(64 * 1024);
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_response_impl(int status, boost::beast::string_view reason, int, error_code&) override {
    out_.status = status;
    out_.reason.assign(reason.data(), reason.size());
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (!head_done_) out_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length < (64u << 20)) out_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    out_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    out_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Response& out_;
  bool head_done_ = false;
};

// How one attempt ended.
enum class Fail { none, connect, send, receive, timeout, cancelled, malformed };

struct Attempt {
  Fail fail = Fail::none;
  std::string detail;
  bool got_bytes = false;  // any byte of the answer
  bool head_done = false;
};

// Waits until `fd` is ready for `events`, the deadline passes or the stop fires.
// 1: ready, 0: deadline, -1: stopped.
int wait_for(int fd, short events, std::optional<Clock::time_point> deadline, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return 0;
      ms = static_cast<int>(std::min<int64_t>(left, 1'000'000));
    }
    const int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return 1;  // the next call on the socket tells what is wrong
    if (stop_fd >= 0 && fds[1].revents != 0) return -1;
    if (rc > 0) return 1;
  }
}

std::string connect_detail(int err) {
  if (err == ECONNREFUSED) return "tcp connect error: connection refused";
  if (err == ETIMEDOUT) return "tcp connect error: connection timed out";
  return "tcp connect error: " + util::ascii_lower(std::strerror(err));
}

std::string io_detail(int err) {
  if (err == ECONNRESET) return "connection reset by peer";
  if (err == EPIPE) return "broken pipe";
  if (err == ETIMEDOUT) return "connection timed out";
  return util::ascii_lower(std::strerror(err));
}

}  // namespace

struct LoopbackClient::Pool {
  struct Kept {
    int fd;
    uint32_t ip;
    uint16_t port;
  };
  std::mutex mu;
  std::vector<Kept> idle;
  size_t keep = 64;

  ~Pool() {
    for (const Kept& k : idle) ::close(k.fd);
  }

  // A kept connection to that address which the server has not closed, or -1.
  int take(const sockaddr_in& addr) {
    for (;;) {
      int fd = -1;
      {
        std::lock_guard lock(mu);
        for (size_t i = idle.size(); i-- > 0;) {
          if (idle[i].ip == addr.sin_addr.s_addr && idle[i].port == addr.sin_port) {
            fd = idle[i].fd;
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
      }
      if (fd < 0) return -1;
      // An idle connection has nothing to read: an end, an error or stray bytes mean it is no
      // longer one to send on.
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
      ::close(fd);
    }
  }

  void give_back(int fd, const sockaddr_in& addr) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < keep) {
        idle.push_back({fd, addr.sin_addr.s_addr, addr.sin_port});
        return;
      }
    }
    ::close(fd);
  }
};

namespace {

// Opens a connection; -1 with the attempt's failure set.
int open_connection(const sockaddr_in& addr, std::optional<Clock::time_point> deadline, int stop_fd, Attempt& a) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    a.fail = Fail::connect;
    a.detail = connect_detail(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno == EINPROGRESS) {
    const int ready = wait_for(fd, POLLOUT, deadline, stop_fd);
    if (ready <= 0) {
      ::close(fd);
      a.fail = ready < 0 ? Fail::cancelled : Fail::connect;
      a.detail = "connect timed out";
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno = err;
      rc = -1;
    } else {
      rc = 0;
    }
  }
  if (rc < 0) {
    const int err = errno;
    ::close(fd);
    a.fail = Fail::connect;
    a.detail = connect_detail(err);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view head, std::string_view body, std::optional<Clock::time_point> deadline,
               int stop_fd, Attempt& a) {
  iovec v[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  int n = body.empty() ? 1 : 2;
  iovec* at = v;
  while (n > 0) {
    msghdr msg{};
    msg.msg_iov = at;
    msg.msg_iovlen = static_cast<size_t>(n);
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = wait_for(fd, POLLOUT, deadline, stop_fd);
      if (ready <= 0) {
        a.fail = ready < 0 ? Fail::cancelled : Fail::timeout;
        return false;
      }
      continue;
    }
    if (w < 0) {
      a.fail = Fail::send;
      a.detail = io_detail(errno);
      return false;
    }
    auto left = static_cast<size_t>(w);
    while (n > 0 && left >= at->iov_len) {
      left -= at->iov_len;
      ++at;
      --n;
    }
    if (n > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + left;
      at->iov_len -= left;
    }
  }
  return true;
}

// Reads the answer into `out`; true when the connection may serve a next request. With `carry`,
// the bytes in it (read past an earlier answer) are parsed first, and the bytes read past this
// answer are left in it: an interim answer ("100 Continue") ends the read with its head.
bool read_answer(int fd, bool head_only, Response& out, std::optional<Clock::time_point> deadline, int stop_fd,
                 Attempt& a, std::string* carry = nullptr) {
  ResponseParser parser(out);
  parser.skip(head_only);
  char buf[16 * 1024];
  std::string pending;  // bytes the parser asked to see again with more
  if (carry) pending.swap(*carry);
  bool fresh = !pending.empty();  // bytes not parsed yet
  if (fresh) a.got_bytes = true;
  for (;;) {
    error_code ec;
    if (!fresh) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int ready = wait_for(fd, POLLIN, deadline, stop_fd);
        if (ready <= 0) {
          a.fail = ready < 0 ? Fail::cancelled : Fail::timeout;
          a.head_done = parser.is_header_done();
          return false;
        }
        continue;
      }
      if (n < 0) {
        a.fail = Fail::receive;
        a.detail = io_detail(errno);
        a.head_done = parser.is_header_done();
        return false;
      }
      if (n == 0) {
        // A body that runs to the end of the connection ends here; anything else was cut short.
        if (a.got_bytes) {
          parser.put_eof(ec);
          a.head_done = parser.is_header_done();
          if (!ec && parser.is_done()) return false;
        }
        a.fail = Fail::receive;
        a.detail = "incomplete message: connection closed before message completed";
        return false;
      }
      a.got_bytes = true;
      pending.append(buf, static_cast<size_t>(n));
    }
    fresh = false;
    std::string_view in(pending);
    while (!in.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        a.fail = Fail::malformed;
        a.detail = "invalid http response: " + ec.message();
        a.head_done = parser.is_header_done();
        return false;
      }
    }
    pending.erase(0, pending.size() - in.size());
    if (parser.is_done()) {
      if (!carry) return parser.keep_alive() && pending.empty();
      carry->swap(pending);
      return parser.keep_alive() && carry->empty();
    }
  }
}

// The request line and header fields, ending with the blank line; a builder error for a header
// that cannot be written.
Result<std::string> request_head(const Request& request, const Target& target, bool expect_continue) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nhost: {}\r\n", request.method, target.path, target.host);
  for (const Header& h : request.headers) {
    if (h.value.find_first_of("\r\n") != std::string::npos || h.name.find_first_of("\r\n: ") != std::string::npos)
      return fail("builder error for url ({}): invalid header \"{}\"", request.url, h.name);
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  const std::string& m = request.method;
  if ((!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") && !has_field(request.headers, "content-length"))
    head += fmt::format("content-length: {}\r\n", request.body.size());
  if (expect_continue && !has_field(request.headers, "expect")) head += "expect: 100-continue\r\n";
  head += "\r\n";
  return head;
}

// Wakes a wait once the caller asks to stop; made only for calls that can be stopped.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    on_stop_.emplace(stop, std::function<void()>([fd = fd_] {
                       uint64_t one = 1;
                       (void)!::write(fd, &one, sizeof one);
                     }));
  }
  ~StopWake() {
    on_stop_.reset();  // no callback writes to the descriptor after it is closed
    if (fd_ >= 0) ::close(fd_);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The error text of a failed attempt, as HttpClient words it.
std::string error_text(const Attempt& a, const std::string& url, const std::stop_token& stop) {
  if (a.fail == Fail::cancelled || stop.stop_requested()) return std::string(kCancelled);
  if (a.fail == Fail::timeout) {
    if (a.head_done) return "error decoding response body: operation timed out";
    return fmt::format("error sending request for url ({}): operation timed out", url);
  }
  if (a.head_done) return fmt::format("error decoding response body: {}", a.detail);
  return fmt::format("error sending request for url ({}): {}", url, a.detail);
}

}  // namespace

LoopbackClient::LoopbackClient(size_t keep) : pool_(std::make_shared<Pool>()) { pool_->keep = keep; }

Result<Response> LoopbackClient::send(const Request& request, std::chrono::milliseconds timeout,
                                      std::stop_token stop, bool own_connection) const {
  if (stop.stop_requested()) return fail(std::string(kCancelled));
  auto target = parse_target(request.url);
  if (!target) return fail("builder error for url ({}): not an http URL of an IPv4 address", request.url);
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  auto head = request_head(request, *target, false);
  if (!head) return fail(std::move(head.error()));
  const StopWake wake(stop);
  const std::string& m = request.method;

  Attempt a;
  for (int round = 0; round < 2; ++round) {
    a = Attempt{};
    int fd = own_connection ? -1 : pool_->take(target->addr);
    const bool reused = fd >= 0;
    if (!reused) fd = open_connection(target->addr, deadline, wake.fd(), a);
    if (fd < 0) break;
    Response out;
    bool keep = false;
    if (write_all(fd, *head, request.body, deadline, wake.fd(), a))
      keep = read_answer(fd, m == "HEAD", out, deadline, wake.fd(), a);
    if (a.fail == Fail::none) {
      if (keep && !own_connection) {
        pool_->give_back(fd, target->addr);
      } else {
        ::close(fd);
      }
      out.url = request.url;
      return out;
    }
    ::close(fd);
    // A kept connection the server let go just as it was taken: once more on a new one.
    const bool lost = a.fail == Fail::send || (a.fail == Fail::receive && !a.got_bytes);
    if (!(reused && lost)) break;
  }
  return fail(error_text(a, request.url, stop));
}

std::expected<Response, LoopbackClient::OnceError> LoopbackClient::send_once(const Request& request,
                                                                              std::chrono::milliseconds timeout,
                                                                              std::stop_token stop) const {
  auto failed = [](std::string text, bool body_sent) { return std::unexpected(OnceError{std::move(text), body_sent}); };
  if (stop.stop_requested()) return failed(std::string(kCancelled), false);
  auto target = parse_target(request.url);
  if (!target)
    return failed(fmt::format("builder error for url ({}): not an http URL of an IPv4 address", request.url), false);
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  const bool expect = !request.body.empty();
  auto head = request_head(request, *target, expect);
  if (!head) return failed(std::move(head.error()), false);
  const StopWake wake(stop);

  Attempt a;
  const int fd = open_connection(target->addr, deadline, wake.fd(), a);
  if (fd < 0) return failed(error_text(a, request.url, stop), false);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string carry;  // bytes read past the interim answer
  if (expect) {
    if (!write_all(fd, *head, {}, deadline, wake.fd(), a)) return failed(error_text(a, request.url, stop), false);
    // "100 Continue" before the body goes; other interim answers are passed over.
    Response interim;
    do {
      interim = Response{};
      a = Attempt{};
      (void)read_answer(fd, false, interim, deadline, wake.fd(), a, &carry);
      if (a.fail != Fail::none) return failed(error_text(a, request.url, stop), false);
    } while (interim.status > 100 && interim.status < 200 && interim.status != 101);
    if (interim.status != 100) {
      // The server answered without reading the body (a refusal): that answer is the call's.
      interim.url = request.url;
      return interim;
    }
    // From the first byte of the body on, the server may have the request.
    if (!write_all(fd, request.body, {}, deadline, wake.fd(), a)) return failed(error_text(a, request.url, stop), true);
  } else if (!write_all(fd, *head, {}, deadline, wake.fd(), a)) {
    return failed(error_text(a, request.url, stop), true);
  }
  Response out;
  a = Attempt{};
  (void)read_answer(fd, request.method == "HEAD", out, deadline, wake.fd(), a, &carry);
  if (a.fail != Fail::none) return failed(error_text(a, request.url, stop), true);
  out.url = request.url;
  return out;
}

}  // namespace net
