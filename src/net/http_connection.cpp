// The connection loop of net::Server: HTTP/1.x with Boost.Beast over a non-blocking socket whose
// every wait is a poll() with a time-out (and, where the server's stop should end it, the stop
// eventfd). One thread runs one connection from accept to close.
#include "net/http_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "crash/crash.hpp"
#include "net/status.hpp"
#include "net/url.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

RunState::~RunState() {
  if (stop_fd >= 0) ::close(stop_fd);
}

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Wait { ready, timeout, stopped, error };

// Waits until `fd` is ready for `events` (or has an error or hang-up), `timeout` passes, or,
// with stop_fd >= 0, the server stops.
Wait wait_fd(int fd, short events, milliseconds timeout, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t n = stop_fd >= 0 ? 2 : 1;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int r = ::poll(p, n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::error;
    }
    if (n == 2 && (p[1].revents & POLLIN)) return Wait::stopped;
    if (r == 0) return Wait::timeout;
    if (p[0].revents != 0) return Wait::ready;  // ready, or HUP/ERR: the next call tells
  }
}

bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// A SyncReadStream / SyncWriteStream for Beast over a non-blocking socket.
class SocketStream {
 public:
  SocketStream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  int fd() const { return fd_; }
  void set_read_timeout(milliseconds t) { read_timeout_ = t; }
  // A point after which reads fail with a time-out however the bytes trickle in; none: only
  // the per-read stall limit applies.
  void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  void set_write_timeout(milliseconds t) { write_timeout_ = t; }
  // Whether a read wait ends (operation_aborted) when the server stops.
  void set_watch_stop(bool on) { watch_stop_ = on; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return recv_some(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    std::array<iovec, 16> iov{};
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < iov.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    if (n == 0) {
      ec = {};
      return 0;
    }
    return send_some(iov.data(), n, ec);
  }

  // Non-blocking check: has the peer closed or reset the connection?
  bool peer_gone() const {
    pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int r = ::poll(&p, 1, 0);
    if (r <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }

 private:
  size_t recv_some(void* data, size_t size, error_code& ec) {
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      milliseconds wait = read_timeout_;
      if (deadline_) {
        const auto left = std::chrono::ceil<milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        wait = std::min(wait, left);
      }
      switch (wait_fd(fd_, POLLIN, wait, watch_stop_ ? stop_fd_ : -1)) {
        case Wait::ready: continue;
        case Wait::timeout: ec = beast::error::timeout; return 0;
        case Wait::stopped: ec = asio::error::operation_aborted; return 0;
        case Wait::error: ec.assign(errno, boost::system::system_category()); return 0;
      }
    }
  }

  size_t send_some(iovec* iov, size_t n, error_code& ec) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w >= 0) {
        ec = {};
        return static_cast<size_t>(w);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      switch (wait_fd(fd_, POLLOUT, write_timeout_, -1)) {
        case Wait::ready: continue;
        case Wait::timeout: ec = beast::error::timeout; return 0;
        case Wait::stopped:  // not watched for writes
        case Wait::error: ec = asio::error::broken_pipe; return 0;
      }
    }
  }

  int fd_;
  int stop_fd_;
  milliseconds read_timeout_{30'000};
  milliseconds write_timeout_{30'000};
  std::optional<Clock::time_point> deadline_;
  bool watch_stop_ = true;
};

// Writes the pieces of a streamed body, chunk-framed on HTTP/1.1, raw on HTTP/1.0 (where the
// end of the connection ends the body).
class StreamSink {
 public:
  StreamSink(SocketStream& s, bool chunked) : s_(s), chunked_(chunked) {}

  bool write(std::string_view data) {
    if (failed_) return false;
    if (data.empty()) return true;
    error_code ec;
    if (chunked_) {
      std::string head = fmt::format("{:x}\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
      asio::write(s_, bufs, ec);
    } else {
      asio::write(s_, asio::buffer(data), ec);
    }
    if (ec) failed_ = true;
    return !failed_;
  }

  bool finish() {
    if (failed_) return false;
    if (!chunked_) return true;
    error_code ec;
    asio::write(s_, asio::buffer("0\r\n\r\n", 5), ec);
    if (ec) failed_ = true;
    return !failed_;
  }

  bool failed() const { return failed_; }

 private:
  SocketStream& s_;
  bool chunked_;
  bool failed_ = false;
};

bool header_value_ok(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

class Connection;
bool serve_h2c(Connection& conn, beast::flat_buffer& buf);

class Connection {
 public:
  Connection(std::shared_ptr<RunState> run, int fd, PeerAddress peer)
      : run_(std::move(run)),
        opt_(run_->options),
        s_(fd, run_->stop_fd),
        peer_(std::move(peer)) {
    s_.set_write_timeout(opt_.write_timeout);
  }

  void serve() {
    int one = 1;
    ::setsockopt(s_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::stop_callback link(run_->stop.get_token(), [this] { conn_stop_.request_stop(); });
    // Bounded, so that a chunk line or trailer section without end cannot grow it.
    beast::flat_buffer buf(opt_.header_limit + kReadMargin);
    switch (sniff(buf)) {
      case Protocol::gone:
        return;
      case Protocol::h2:
        // HTTP/2 seam: see serve_h2c() below.
        if (!serve_h2c(*this, buf)) {
          util::log("{}: HTTP/2 (h2c) connection from {} closed: HTTP/2 is not supported yet",
                    opt_.name, peer_.to_string());
        }
        return;
      case Protocol::h1:
        break;
    }
    while (serve_one(buf)) {
    }
  }

  const PeerAddress& peer() const { return peer_; }

 private:
  enum class Protocol { h1, h2, gone };
  enum class End { clean, client_gone, server_stop };

  // Waits, idle, for the first byte of a request. False when the connection is to end: the
  // time-out passed, the server stops, or the connection was closed to make room.
  bool wait_request(milliseconds timeout) {
    if (!run_->set_idle(s_.fd(), true)) return false;
    const Wait w = wait_fd(s_.fd(), POLLIN, timeout, run_->stop_fd);
    if (!run_->set_idle(s_.fd(), false)) return false;
    if (w != Wait::ready) return false;
    head_deadline_ = Clock::now() + opt_.head_timeout;
    return true;
  }

  // Reads the first bytes: the HTTP/2 prior-knowledge preface, or anything else (HTTP/1.x).
  Protocol sniff(beast::flat_buffer& buf) {
    if (!wait_request(opt_.first_byte_timeout)) return Protocol::gone;
    s_.set_read_timeout(opt_.read_timeout);
    s_.set_deadline(head_deadline_);
    s_.set_watch_stop(true);
    while (buf.size() < kH2Preface.size()) {
      std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
      if (!kH2Preface.starts_with(have)) return Protocol::h1;
      error_code ec;
      size_t n = s_.read_some(buf.prepare(4096), ec);
      if (ec) {
        if (ec == beast::error::timeout && buf.size() > 0) send_error(408);
        return Protocol::gone;
      }
      buf.commit(n);
    }
    std::string_view have(static_cast<const char*>(buf.data().data()), kH2Preface.size());
    return have == kH2Preface ? Protocol::h2 : Protocol::h1;
  }

  // Serves one request; false when the connection must end.
  bool serve_one(beast::flat_buffer& buf) {
    if (run_->stopping.load()) return false;
    if (buf.size() == 0) {
      if (!wait_request(opt_.idle_timeout)) return false;
    } else if (!head_deadline_) {
      head_deadline_ = Clock::now() + opt_.head_timeout;  // a pipelined request
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt_.header_limit, UINT32_MAX)));
    parser.body_limit(boost::none);  // checked below, once the route is known
    size_t ext_bytes = 0;
    auto on_chunk = [&](std::uint64_t, beast::string_view ext, error_code& cec) {
      ext_bytes += ext.size();
      if (ext_bytes > opt_.chunk_ext_limit) cec = http::error::bad_chunk_extension;
    };
    parser.on_chunk_header(on_chunk);
    s_.set_read_timeout(opt_.read_timeout);
    s_.set_deadline(std::exchange(head_deadline_, std::nullopt));
    s_.set_watch_stop(true);
    error_code ec;
    http::read_header(s_, buf, parser, ec);
    s_.set_deadline(std::nullopt);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        send_error(431);
      } else if (ec == beast::error::timeout) {
        send_error(408);
      } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        send_error(400);
      }
      return false;
    }

    auto& msg = parser.get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto parts = split_target(req.target);
    req.path = std::move(parts.path);
    req.raw_query = std::move(parts.query);
    req.query = parse_query(req.raw_query);
    // Taken before the body is read, so that trailer fields never reach the request.
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer_;
    req.version = msg.version() >= 11 ? 11 : 10;
    req.stop = conn_stop_.get_token();
    if (req.method.empty()) {
      send_error(400);
      return false;
    }

    // The body, read with the route's limit.
    const size_t limit = run_->router->body_limit_for(req.method, req.path).value_or(opt_.body_limit);
    req.body_limit = limit;
    bool unread_body = false;
    if (!parser.is_done()) {
      auto declared = parser.content_length();
      if (declared && *declared > limit) {
        req.body_status = BodyStatus::too_large;
        unread_body = true;
      } else {
        if (req.version == 11 && iequals(req.header("expect"), "100-continue")) {
          error_code wec;
          asio::write(s_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
          if (wec) return false;
        }
        parser.body_limit(limit);
        http::read(s_, buf, parser, ec);
        if (ec == http::error::body_limit) {
          req.body_status = BodyStatus::too_large;
          unread_body = true;
        } else if (ec == http::error::buffer_overflow) {
          // The buffer filled without the end of a chunk line, or of the trailer section.
          if (chunk_line_complete(buf)) {
            send_error(431);
          } else {
            send_error(400, "Failed to buffer the request body: chunk line too long");
          }
          return false;
        } else if (ec) {
          if (is_http_error(ec) && ec != http::error::partial_message) {
            send_error(400, "Failed to buffer the request body: " + ec.message());
          }
          return false;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
    }
    bool keep = parser.get().keep_alive() && !unread_body;

    ServerResponse res = run_->router->handle(req);

    if (run_->stopping.load()) keep = false;
    if (auto c = res.headers.get("connection"); c && iequals(*c, "close")) keep = false;
    bool ok = res.stream ? write_stream(req, res, keep) : write_plain(req, res, keep);
    if (unread_body) {
      if (ok) linger_close();
      return false;
    }
    return ok && keep;
  }

  // Whether the unparsed input holds a whole chunk line (after the line break that ends the
  // previous chunk's data): then only the last chunk's trailer section can be what is missing.
  static bool chunk_line_complete(const beast::flat_buffer& buf) {
    std::string_view in(static_cast<const char*>(buf.data().data()), buf.size());
    if (in.starts_with("\r\n")) in.remove_prefix(2);
    return in.find("\r\n") != std::string_view::npos;
  }

  void fill_head(http::fields& f, const Headers& headers, bool streamed) {
    for (const auto& [name, value] : headers) {
      if (name.empty() || !header_value_ok(name) || !header_value_ok(value)) {
        util::log("{}: dropped a response header with a line break: {}", opt_.name, name);
        continue;
      }
      if (iequals(name, "connection") || iequals(name, "transfer-encoding")) continue;
      if (streamed && iequals(name, "content-length")) continue;
      f.insert(name, value);
    }
  }

  template <class Body>
  void set_status(http::response<Body>& r, int status, unsigned version) {
    r.version(version);
    r.result(static_cast<unsigned>(status < 100 || status > 999 ? 500 : status));
    std::string_view reason = reason_phrase(status);
    r.reason(reason.empty() ? std::string_view("Status") : reason);
  }

  bool write_plain(const ServerRequest& req, ServerResponse& res, bool keep) {
    http::response<http::string_body> r;
    set_status(r, res.status, req.version);
    fill_head(r, res.headers, false);
    const bool bodiless_status =
        res.status < 200 || res.status == 204 || res.status == 304;
    if (bodiless_status) res.body.clear();
    const bool keep_given_length = req.is_head() && res.body.empty() && res.headers.has("content-length");
    r.body() = std::move(res.body);
    if (!keep_given_length) {
      r.erase(http::field::content_length);
      r.prepare_payload();
    }
    r.keep_alive(keep);
    http::response_serializer<http::string_body> sr{r};
    error_code ec;
    if (req.is_head()) {
      http::write_header(s_, sr, ec);
    } else {
      http::write(s_, sr, ec);
    }
    return !ec;
  }

  // Answers a request that cannot be served, closing the connection after a short drain. The
  // body is the status's reason phrase unless `text` is given.
  void send_error(int status, std::string text = {}) {
    if (text.empty()) text = std::string(reason_phrase(status));
    ServerRequest req;
    req.method = "GET";
    ServerResponse res = ServerResponse::text(std::move(text), status);
    if (write_plain(req, res, false)) linger_close();
  }

  // After answering a request whose body was left unread: stop sending, read and drop what the
  // client still sends for a moment, so that it sees the answer rather than a reset.
  void linger_close() {
    ::shutdown(s_.fd(), SHUT_WR);
    const auto deadline = Clock::now() + milliseconds(500);
    size_t drained = 0;
    char sink[16 * 1024];
    while (drained < 4 * 1024 * 1024) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      if (wait_fd(s_.fd(), POLLIN, left, run_->stop_fd) != Wait::ready) break;
      ssize_t n = ::recv(s_.fd(), sink, sizeof sink, 0);
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
      if (n > 0) drained += static_cast<size_t>(n);
    }
  }

  // --- streamed bodies ------------------------------------------------------------------------

  bool write_stream(const ServerRequest& req, ServerResponse& res, bool& keep) {
    StreamBody& sb = *res.stream;
    const bool chunked = req.version >= 11;
    if (!chunked) keep = false;

    http::response<http::empty_body> r;
    set_status(r, res.status, req.version);
    fill_head(r, res.headers, true);
    if (sb.sse) {
      if (!res.headers.has("content-type")) r.set(http::field::content_type, "text/event-stream");
      if (!res.headers.has("cache-control")) r.set(http::field::cache_control, "no-cache");
    }
    if (chunked) r.chunked(true);
    r.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{r};
    error_code ec;
    http::write_header(s_, sr, ec);
    if (ec || req.is_head()) {
      // No body will be sent: tell a channel's producer to stop.
      if (sb.channel) {
        sb.stop.request_stop();
        sb.channel->close();
      }
      return !ec;
    }

    StreamSink sink(s_, chunked);
    End end;
    if (sb.chunk_producer) {
      end = run_chunk_producer(sb, sink);
    } else {
      std::optional<milliseconds> keepalive = sb.options.keepalive;
      if (!keepalive && sb.sse) keepalive = opt_.sse_keepalive;
      std::shared_ptr<EventChannel> channel = sb.channel;
      std::stop_source stop = sb.stop;
      std::thread producer;
      if (sb.event_producer) {
        channel = std::make_shared<EventChannel>();
        stop = std::stop_source();
        try {
          producer = std::thread([channel, token = stop.get_token(), fn = sb.event_producer,
                                  name = opt_.name] {
            util::set_thread_name(name + "-events");
            crash::prepare_thread();
            try {
              fn(*channel, token);
            } catch (const std::exception& e) {
              util::log("{}: event producer failed: {}", name, e.what());
            } catch (...) {
              util::log("{}: event producer failed: unknown exception", name);
            }
            channel->close();
          });
        } catch (const std::system_error& e) {
          util::log("{}: cannot start an event producer: {}", opt_.name, e.what());
          return false;
        }
      }
      if (!channel) {
        util::log("{}: a streamed response without a source", opt_.name);
        end = End::clean;
      } else {
        end = pump_channel(*channel, keepalive, sb.options.keepalive_text, sink);
        if (end != End::clean) {
          stop.request_stop();
          channel->close();
        }
      }
      if (producer.joinable()) producer.join();
    }

    if (end == End::client_gone) return false;
    if (end == End::server_stop) keep = false;
    return sink.finish();
  }

  // Copies events from the channel to the client until the channel is closed and drained, the
  // client goes away, or the server stops (queued events are still written then).
  End pump_channel(EventChannel& ch, std::optional<milliseconds> keepalive,
                   const std::string& keepalive_text, StreamSink& sink) {
    auto token = conn_stop_.get_token();
    auto last_write = Clock::now();
    for (;;) {
      if (token.stop_requested()) {
        while (auto item = ch.try_recv()) {
          if (!sink.write(*item)) return End::client_gone;
        }
        return End::server_stop;
      }
      milliseconds slice = opt_.stream_poll;
      if (keepalive) {
        auto until = std::chrono::duration_cast<milliseconds>(last_write + *keepalive - Clock::now());
        slice = std::clamp(until, milliseconds(0), slice);
      }
      if (auto item = ch.recv_for(slice, token)) {
        if (!sink.write(*item)) return End::client_gone;
        last_write = Clock::now();
        continue;
      }
      if (ch.closed()) {
        if (ch.size() == 0) return End::clean;
        continue;
      }
      if (token.stop_requested()) continue;
      if (s_.peer_gone()) return End::client_gone;
      if (keepalive && Clock::now() - last_write >= *keepalive) {
        if (!sink.write(keepalive_text)) return End::client_gone;
        last_write = Clock::now();
      }
    }
  }

  class Writer final : public ChunkWriter {
   public:
    Writer(SocketStream& s, StreamSink& sink) : s_(s), sink_(sink) {}
    bool write(std::string_view data) override {
      if (aborted_ || stop_.stop_requested()) return false;
      if (!sink_.write(data)) {
        stop_.request_stop();
        return false;
      }
      return true;
    }
    bool client_connected() override {
      if (aborted_ || sink_.failed()) return false;
      if (s_.peer_gone()) {
        stop_.request_stop();
        return false;
      }
      return true;
    }
    std::stop_token stop_token() const override { return stop_.get_token(); }
    void abort() override {
      aborted_ = true;
      stop_.request_stop();
      ::shutdown(s_.fd(), SHUT_RDWR);
    }
    std::stop_source& source() { return stop_; }
    bool aborted() const { return aborted_; }

   private:
    SocketStream& s_;
    StreamSink& sink_;
    std::stop_source stop_;
    bool aborted_ = false;
  };

  End run_chunk_producer(StreamBody& sb, StreamSink& sink) {
    Writer w(s_, sink);
    std::stop_callback link(conn_stop_.get_token(), [&w] { w.source().request_stop(); });
    try {
      sb.chunk_producer(w);
    } catch (const std::exception& e) {
      util::log("{}: stream producer failed: {}", opt_.name, e.what());
      w.abort();
    } catch (...) {
      util::log("{}: stream producer failed: unknown exception", opt_.name);
      w.abort();
    }
    if (w.aborted() || sink.failed()) return End::client_gone;
    if (conn_stop_.stop_requested()) return End::server_stop;
    return End::clean;
  }

  std::shared_ptr<RunState> run_;
  const ServerOptions& opt_;
  SocketStream s_;
  PeerAddress peer_;
  std::stop_source conn_stop_;
  // When the head of the request being read must be complete.
  std::optional<Clock::time_point> head_deadline_;
};

// HTTP/2 seam (h2c with prior knowledge). `buf` holds the bytes read so far; they begin with the
// 24-byte client preface. An nghttp2 adapter plugs in here: create a server session
// (nghttp2_session_server_new) whose callbacks gather each stream's header block (:method,
// :path, :authority, fields) and DATA frames into a net::ServerRequest (peer from conn.peer(), the
// body limit from Router::body_limit_for, version 20); run Router::handle for each complete
// stream on a thread of its own (streams of one connection run concurrently); submit the
// net::ServerResponse with nghttp2_submit_response and a data provider (a streamed body feeds DATA
// frames from its channel or ChunkWriter and resumes the deferred stream as pieces arrive,
// HEAD sends headers only); and loop feeding socket bytes to nghttp2_session_mem_recv and
// writing nghttp2_session_mem_send output, with the same poll()-based waits on the socket and
// the stop eventfd as the HTTP/1 loop (GOAWAY on stop). Return true once it served the
// connection.
bool serve_h2c(Connection& /*conn*/, beast::flat_buffer& /*buf*/) { return false; }

}  // namespace

void serve_connection(std::shared_ptr<RunState> run, int fd, PeerAddress peer) {
  util::set_thread_name(run->options.name + "-conn");
  crash::prepare_thread();
  try {
    Connection conn(run, fd, std::move(peer));
    conn.serve();
  } catch (const std::exception& e) {
    util::log("{}: connection failed: {}", run->options.name, e.what());
  } catch (...) {
    util::log("{}: connection failed: unknown exception", run->options.name);
  }
  run->release(fd);
}

}  // namespace net::detail
