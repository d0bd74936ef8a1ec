// The connection state machine of net::Server: HTTP/1.x with Boost.Beast's parser fed from
// asynchronous reads on an event loop. A connection lives on one loop, its completions run
// through its strand; handlers run inline (the loop lends itself a spare thread when they block),
// the producers of streamed bodies on threads of their own.
#include "net/http_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

// The room of a connection's read. A read into it that takes less than the room has drained the
// socket, and says so to the event loop (as nginx does): the next read then waits for the socket
// to become readable, where Asio would first try it at once. Right after an answer the client has
// not sent its next request yet, and that try was a second system call per request that found
// nothing.
struct DrainingBuffer {
  boost::asio::mutable_buffer room;
  const boost::asio::mutable_buffer* begin() const { return &room; }
  const boost::asio::mutable_buffer* end() const { return &room + 1; }
};

}  // namespace net::detail

namespace boost::asio::detail {

// Asio's receive operation for that room: the same read, told apart only by what it reports
// after a short read.
template <>
class reactive_socket_recv_op_base<net::detail::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const net::detail::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        room_(buffers.room),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->room_.data(), o->room_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    // The end of the stream, an error, or less than the room: nothing more to read until the
    // socket is readable again.
    return stream && (o->ec_ || o->bytes_transferred_ < o->room_.size()) ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer room_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kReadChunk = 16 * 1024;
// The most an answer may hold to be written at once, outside the loop's write operations (what
// one of those writes at a time).
constexpr size_t kWriteAtOnce = 64 * 1024;
// How long a stream's head waits for the first events to go out with it.
constexpr milliseconds kHeadWait{2};

bool is_http_error(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

bool header_value_ok(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Waits until `fd` is ready for `events` (or has an error or hang-up), or `timeout` passes.
bool wait_fd(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    return r > 0;
  }
}

// Non-blocking check: has the peer closed or reset the connection?
bool peer_gone(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r = ::poll(&p, 1, 0);
  if (r <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// Writes all of `data` on a non-blocking socket, waiting for room at most `timeout` each time.
// For the one writer that may block: a ChunkProducer running on the loop thread.
bool write_all_blocking(int fd, const iovec* in, size_t n, milliseconds timeout) {
  std::array<iovec, 4> iov{};
  size_t count = 0;
  for (size_t i = 0; i < n && count < iov.size(); ++i) {
    if (in[i].iov_len > 0) iov[count++] = in[i];
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = count - first;
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_fd(fd, POLLOUT, timeout)) return false;
      continue;
    }
    auto left = static_cast<size_t>(w);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void append_chunk(std::string& out, std::string_view data, bool chunked) {
  if (data.empty()) return;
  if (chunked) {
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out.append(data);
    out.append("\r\n");
  } else {
    out.append(data);
  }
}

// Whether the unparsed input holds a whole chunk line (after the line break that ends the
// previous chunk's data): then only the last chunk's trailer section can be what is missing.
bool chunk_line_complete(const beast::flat_buffer& buf) {
  std::string_view in(static_cast<const char*>(buf.data().data()), buf.size());
  if (in.starts_with("\r\n")) in.remove_prefix(2);
  return in.find("\r\n") != std::string_view::npos;
}

// Beast's request parser, feeding a ServerRequest directly rather than a message of its own:
// the request line, the header fields (trailer fields are dropped) and the body.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(ServerRequest& req, size_t ext_limit) : req_(req), ext_limit_(ext_limit) {}

  unsigned version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (!header_done_) req_.headers.add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (!length) return;
    if (*length > req_.body.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    // The parser has held the length to the body limit.
    req_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view ext, error_code& ec) override {
    ext_bytes_ += ext.size();
    if (ext_bytes_ > ext_limit_) ec = http::error::bad_chunk_extension;
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t append(beast::string_view body, error_code& ec) {
    if (body.size() > req_.body.max_size() - req_.body.size()) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  ServerRequest& req_;
  size_t ext_limit_;
  size_t ext_bytes_ = 0;  // of all chunks together
  unsigned version_ = 11;
  bool header_done_ = false;
};

class Conn;
bool serve_h2c(Conn& conn, beast::flat_buffer& buf);

// A ChunkWriter for a producer running on a thread of its own: each piece is written at once.
class BlockingWriter final : public ChunkWriter {
 public:
  BlockingWriter(int fd, bool chunked, milliseconds write_timeout)
      : fd_(fd), chunked_(chunked), timeout_(write_timeout) {}
  bool write(std::string_view data) override {
    if (aborted_ || failed_ || stop_.stop_requested()) return false;
    if (data.empty()) return true;
    if (!send(data)) {
      failed_ = true;
      stop_.request_stop();
      return false;
    }
    return true;
  }
  bool client_connected() override {
    if (aborted_ || failed_) return false;
    if (peer_gone(fd_)) {
      stop_.request_stop();
      return false;
    }
    return true;
  }
  std::stop_token stop_token() const override { return stop_.get_token(); }
  void abort() override {
    aborted_ = true;
    stop_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::stop_source& source() { return stop_; }
  bool aborted() const { return aborted_; }
  bool failed() const { return failed_; }
  bool finish() {
    if (aborted_ || failed_) return false;
    if (!chunked_) return true;
    iovec v{const_cast<char*>("0\r\n\r\n"), 5};
    return write_all_blocking(fd_, &v, 1, timeout_);
  }

 private:
  bool send(std::string_view data) {
    if (!chunked_) {
      iovec v{const_cast<char*>(data.data()), data.size()};
      return write_all_blocking(fd_, &v, 1, timeout_);
    }
    std::string head = fmt::format("{:x}\r\n", data.size());
    std::array<iovec, 3> v{iovec{head.data(), head.size()}, iovec{const_cast<char*>(data.data()), data.size()},
                           iovec{const_cast<char*>("\r\n"), 2}};
    return write_all_blocking(fd_, v.data(), v.size(), timeout_);
  }

  int fd_;
  bool chunked_;
  milliseconds timeout_;
  std::stop_source stop_;
  bool aborted_ = false;
  bool failed_ = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<RunState> run, Loop& loop, uint64_t id, int fd, PeerAddress peer,
       std::shared_ptr<SlotState> st)
      : run_(std::move(run)),
        opt_(run_->options),
        loop_(loop),
        strand_(asio::make_strand(*loop.io)),
        sock_(strand_),
        timer_(strand_),
        id_(id),
        fd_(fd),
        peer_(std::move(peer)),
        slot_(std::move(st)),
        buf_(opt_.header_limit + kReadMargin) {}

  ~Conn() {
    loop_.conns.fetch_sub(1, std::memory_order_relaxed);
    if (!released_) {
      run_->release(id_);
      if (!sock_.is_open()) ::close(fd_);
    }
  }

  // Runs on the loop thread that accepted the connection (maybe another loop's): takes the
  // socket over and starts reading on its own loop.
  void begin() {
    error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    sock_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd_, ec);
    if (ec) {
      util::log("{}: cannot take a connection over: {}", opt_.name, ec.message());
      released_ = true;
      run_->release(id_);
      ::close(fd_);
      return;
    }
    std::weak_ptr<Conn> weak = weak_from_this();
    run_->set_on_stop(id_, [weak] {
      if (auto self = weak.lock()) {
        self->conn_stop_.request_stop();
        asio::post(self->strand_, [self] { self->on_server_stop(); });
      }
    });
    if (run_->stopping.load()) conn_stop_.request_stop();
    asio::post(strand_, [self = shared_from_this()] { self->start(); });
  }

  const PeerAddress& peer() const { return peer_; }

  // Serves the connection as HTTP/2 on this loop thread (held busy meanwhile, so that the loop's
  // other connections get a spare thread) until it ends.
  void serve_h2(beast::flat_buffer& buf) {
    if (!slot_->move_to(Phase::busy)) return;
    std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
    BusyScope busy(*run_, loop_);
    detail::serve_h2(run_, loop_, id_, fd_, peer_, conn_stop_.get_token(), got, slot_);
    buf.consume(buf.size());
  }

 private:
  enum class St { sniff, idle, head, body, handling, writing, streaming, linger, closed };
  enum class After { next, close, linger, stream };

  // --- reading ----------------------------------------------------------------------------------

  void start() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (conn_stop_.stop_requested()) return finish();
    state_ = St::sniff;
    set_deadline(Clock::now() + opt_.first_byte_timeout);
    read_more();
  }

  void read_more() {
    const size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return on_input();  // the parse step reports the full buffer
    arm_timer();
    sock_.async_read_some(DrainingBuffer{buf_.prepare(std::min(room, kReadChunk))},
                          [self = shared_from_this(), gen = read_gen_](const error_code& ec, size_t n) {
                            if (gen == self->read_gen_) self->on_read(ec, n);
                          });
  }

  void on_read(const error_code& ec, size_t n) {
    if (state_ == St::closed) return;
    if (ec) {
      if (ec == asio::error::eof) return on_eof();
      return finish();
    }
    buf_.commit(n);
    if (!got_first_byte_) {
      got_first_byte_ = true;
      const auto now = Clock::now();
      head_deadline_ = now + opt_.head_timeout;
      if (state_ == St::idle) {
        state_ = St::head;
        // The slot turns pending only when this read did not bring the whole head (parse_head):
        // most heads come whole, and their slot goes from idle straight to busy.
        pending_due_ = true;
        pending_since_ = now;
        head_bytes_ = 0;
      }
      if (state_ == St::sniff || state_ == St::head) set_deadline(head_deadline_);
    }
    if (state_ == St::sniff || state_ == St::head) {
      // Only this thread writes the count; the slot table reads it.
      head_bytes_ += n;
      if (!pending_due_) slot_->bytes.store(head_bytes_, std::memory_order_relaxed);
    } else if (state_ == St::body) {
      set_deadline(Clock::now() + opt_.read_timeout);
    }
    on_input();
  }

  void on_input() {
    switch (state_) {
      case St::sniff: return sniff();
      case St::head: return parse_head();
      case St::body: return parse_body();
      case St::linger:
        drained_ += buf_.size();
        buf_.consume(buf_.size());
        if (drained_ >= 4 * 1024 * 1024) return finish();
        return read_more();
      default: return;
    }
  }

  void on_eof() {
    if (state_ == St::body && parser_) {
      error_code ec;
      parser_->put_eof(ec);
      if (!ec && parser_->is_done()) return dispatch();
    }
    finish();
  }

  // The first bytes: the HTTP/2 prior-knowledge preface, or anything else (HTTP/1.x).
  void sniff() {
    const size_t n = std::min(buf_.size(), kH2Preface.size());
    std::string_view have(static_cast<const char*>(buf_.data().data()), n);
    if (!kH2Preface.starts_with(have)) {
      state_ = St::head;
      return parse_head();
    }
    if (n < kH2Preface.size()) return read_more();
    serve_h2c(*this, buf_);
    finish();
  }

  void parse_head() {
    if (!parser_) {
      reset_request();
      parser_.emplace(req_, opt_.chunk_ext_limit);
      parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt_.header_limit, UINT32_MAX)));
      parser_->body_limit(boost::none);  // set once the route is known
    }
    if (buf_.size() == 0) return read_more();
    error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_more) {
      if (buf_.size() >= buf_.max_size()) return send_error(431);
      if (pending_due_) {
        pending_due_ = false;
        if (!slot_->move_to(Phase::pending, head_bytes_, pending_since_.time_since_epoch().count())) return finish();
      }
      return read_more();
    }
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return send_error(431);
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return send_error(400);
      }
      return finish();
    }
    if (!parser_->is_header_done()) return used > 0 ? parse_head() : read_more();
    on_head();
  }

  // Readies req_ for a fresh request, field by field: the room of the last one's strings and
  // header fields is kept (a big body's is let go), and its stop token, the connection's, is
  // not taken again.
  void reset_request() {
    static_assert(sizeof(ServerRequest) == 424, "a new field of ServerRequest must be reset here");
    constexpr size_t kKeptBody = 64 * 1024;
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_query.clear();
    req_.query.clear();
    req_.headers.clear();
    if (req_.body.capacity() > kKeptBody) {
      std::string().swap(req_.body);
    } else {
      req_.body.clear();
    }
    req_.body_status = BodyStatus::complete;
    req_.body_limit = 0;
    req_.peer = peer_;
    req_.version = 11;
    req_.admitted = false;
    req_.params.clear();
    req_.json.reset();
    req_.attrs.clear();
    if (req_.stop != conn_token_) req_.stop = conn_token_;
  }

  void on_head() {
    pending_due_ = false;
    // When a slot turned busy is not read: no clock is taken for it.
    if (!slot_->move_to(Phase::busy, 0, 0)) return finish();  // closed to make room meanwhile
    state_ = St::body;
    // The request line and the header fields are in req_ already; trailer fields never reach it.
    auto parts = split_target(req_.target);
    req_.path = std::move(parts.path);
    req_.raw_query = std::move(parts.query);
    req_.query = parse_query(req_.raw_query);
    req_.version = parser_->version() >= 11 ? 11 : 10;
    if (req_.method.empty()) return send_error(400);

    unread_body_ = false;
    // The router's gates decide on the head: a request they refuse is answered before a byte of
    // its body is read (or asked for with "100 Continue"), and a body on its way is left unread.
    clear_deadline();
    std::optional<ServerResponse> refused;
    {
      HandlerScope scope(*run_, loop_, fd_, conn_stop_);
      refused = run_->router->admit(req_);
    }
    if (refused) {
      unread_body_ = !parser_->is_done();
      begin_answer();
      return answer(*refused);
    }
    const size_t limit = run_->router->body_limit_for(req_).value_or(opt_.body_limit);
    req_.body_limit = limit;
    if (parser_->is_done()) return dispatch();
    auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      req_.body_status = BodyStatus::too_large;
      unread_body_ = true;
      return dispatch();
    }
    if (req_.version == 11 && iequals(req_.header("expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec v{const_cast<char*>(kContinue.data()), kContinue.size()};
      if (!write_all_blocking(fd_, &v, 1, opt_.write_timeout)) return finish();
    }
    parser_->body_limit(limit);
    parser_->eager(true);
    set_deadline(Clock::now() + opt_.read_timeout);
    parse_body();
  }

  void parse_body() {
    for (;;) {
      if (buf_.size() == 0) return read_more();
      error_code ec;
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) {
        if (buf_.size() >= buf_.max_size()) {
          // The buffer filled without the end of a chunk line, or of the trailer section.
          if (chunk_line_complete(buf_)) return send_error(431);
          return send_error(400, "Failed to buffer the request body: chunk line too long");
        }
        return read_more();
      }
      if (ec == http::error::body_limit) {
        req_.body.clear();
        req_.body_status = BodyStatus::too_large;
        unread_body_ = true;
        return dispatch();
      }
      if (ec) {
        if (is_http_error(ec) && ec != http::error::partial_message) {
          return send_error(400, "Failed to buffer the request body: " + ec.message());
        }
        return finish();
      }
      if (parser_->is_done()) return dispatch();
    }
  }

  // --- answering --------------------------------------------------------------------------------

  void dispatch() {
    begin_answer();
    ServerResponse res;
    {
      HandlerScope scope(*run_, loop_, fd_, conn_stop_);
      res = run_->router->handle(req_);
    }
    answer(res);
  }

  // The request read so far (whole, or its head with unread_body_) is to be answered.
  void begin_answer() {
    state_ = St::handling;
    clear_deadline();
    keep_ = parser_->keep_alive() && !unread_body_;
    parser_.reset();
  }

  void answer(ServerResponse& res) {
    if (state_ == St::closed) return;
    if (res.pending) return await(std::move(res.pending));
    if (run_->stopping.load()) keep_ = false;
    if (auto c = res.headers.get("connection"); c && iequals(*c, "close")) keep_ = false;
    if (res.stream) return start_stream(res);
    write_plain(req_, res, unread_body_ ? After::linger : keep_ ? After::next : After::close);
  }

  // The answer comes from another thread: the connection waits (nothing of it runs on the loop
  // meanwhile) and writes it from the loop once it is posted there.
  void await(std::function<void(Reply)> start) {
    run_->reply_expected();
    Reply reply([self = shared_from_this()](ServerResponse res) mutable {
      Conn& conn = *self;
      auto run = conn.run_;
      asio::post(conn.strand_, [self = std::move(self), res = std::move(res)]() mutable { self->answer(res); });
      run->reply_posted();
    });
    try {
      start(std::move(reply));
    } catch (const std::exception& e) {
      // The reply is dropped unanswered: 500.
      util::log("{}: a later answer could not start: {}", opt_.name, e.what());
    }
  }

  void write_plain(const ServerRequest& req, ServerResponse& res, After after) {
    HeadSpec spec;
    spec.status = res.status;
    spec.version = req.version;
    const bool bodiless_status = res.status < 200 || res.status == 204 || res.status == 304;
    if (bodiless_status) res.body.clear();
    spec.keep_length = req.is_head() && res.body.empty() && res.headers.has("content-length");
    if (!spec.keep_length && !bodiless_status) spec.content_length = res.body.size();
    spec.keep_alive = after == After::next;
    out_.clear();
    format_head_into(out_, spec, res.headers, opt_.name);
    body_.clear();
    if (!req.is_head()) body_ = std::move(res.body);
    send_out(after);
  }

  // The completion condition of a write: each piece the socket takes moves the deadline on, so
  // that only a write that stalls for write_timeout ends the connection, not a big answer that a
  // slow client takes longer than that to read. Runs on the strand, as the timer does.
  auto write_progress() {
    return [this](const error_code& ec, size_t) -> size_t {
      if (ec) return 0;
      set_deadline(Clock::now() + opt_.write_timeout);
      return kWriteAtOnce;
    };
  }

  // Writes out_ and body_ in one gathered write (more only when the socket is full), then goes on.
  void send_out(After after) {
    after_ = after;
    state_ = St::writing;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(body_)};
    // An answer that the socket takes at once needs no write operation, no deadline and no
    // completion through the strand. With a pipelined request waiting, the connection goes on
    // from the completion instead, so that a run of them does not nest calls. A bigger answer
    // than the asynchronous path writes at a time goes that way, as before: megabytes written at
    // once were seen to leave the loop asleep in epoll_wait after room had come.
    if ((after != After::next || buf_.size() == 0) && out_.size() + body_.size() <= kWriteAtOnce) {
      std::array<iovec, 2> iov{iovec{out_.data(), out_.size()}, iovec{body_.data(), body_.size()}};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = iov.size();
      ssize_t w;
      do {
        w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (w < 0 && errno == EINTR);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return on_written(error_code(errno, boost::system::system_category()));
      }
      auto sent = static_cast<size_t>(std::max<ssize_t>(w, 0));
      if (sent == out_.size() + body_.size()) return on_written({});
      for (auto& b : bufs) {
        const size_t n = std::min(sent, b.size());
        b += n;
        sent -= n;
      }
    }
    set_deadline(Clock::now() + opt_.write_timeout);
    arm_timer();
    asio::async_write(sock_, bufs, write_progress(),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->on_written(ec); });
  }

  void on_written(const error_code& ec) {
    if (state_ == St::closed) return;
    out_.clear();
    body_.clear();
    if (ec) return stream_ ? client_gone() : finish();
    switch (after_) {
      case After::next: return next_request();
      case After::close: return finish();
      case After::linger: return linger();
      case After::stream: return stream_written();
    }
  }

  void next_request() {
    if (run_->stopping.load() || conn_stop_.stop_requested()) return finish();
    got_first_byte_ = false;
    if (buf_.size() > 0) {
      // A pipelined request: its head has begun.
      got_first_byte_ = true;
      head_deadline_ = Clock::now() + opt_.head_timeout;
      head_bytes_ = buf_.size();
      if (!slot_->move_to(Phase::pending, head_bytes_)) return finish();
      state_ = St::head;
      set_deadline(head_deadline_);
      return parse_head();
    }
    const auto now = Clock::now();
    if (!slot_->move_to(Phase::idle, 0, now.time_since_epoch().count())) return finish();
    state_ = St::idle;
    set_deadline(now + opt_.idle_timeout);
    read_more();
  }

  // Answers a request that cannot be served, closing the connection after a short drain. The
  // body is the status's reason phrase unless `text` is given.
  void send_error(int status, std::string text = {}) {
    if (text.empty()) text = std::string(reason_phrase(status));
    ServerRequest req;
    req.method = "GET";
    req.version = 11;
    ServerResponse res = ServerResponse::text(std::move(text), status);
    parser_.reset();
    write_plain(req, res, After::linger);
  }

  // After an answer whose request was left unread: stop sending, read and drop what the client
  // still sends for a moment, so that it sees the answer rather than a reset.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    if (conn_stop_.stop_requested()) return finish();
    state_ = St::linger;
    drained_ = 0;
    buf_.consume(buf_.size());
    set_deadline(Clock::now() + milliseconds(500));
    read_more();
  }

  // --- streams ----------------------------------------------------------------------------------

  struct Stream {
    std::shared_ptr<StreamBody> body;
    std::shared_ptr<EventChannel> channel;
    std::stop_source stop;
    std::optional<milliseconds> keepalive;
    std::string keepalive_text;
    bool chunked = true;
    bool ended = false;        // the last bytes are queued (or written)
    bool server_stop = false;  // ended by the server's stop
    bool producer_running = false;
    Clock::time_point last_write;
  };

  void start_stream(ServerResponse& res) {
    StreamBody& sb = *res.stream;
    const bool chunked = req_.version >= 11;
    if (!chunked) keep_ = false;

    HeadSpec spec;
    spec.status = res.status;
    spec.version = req_.version;
    spec.streamed = true;
    spec.sse = sb.sse;
    spec.chunked = chunked;
    spec.keep_alive = keep_;
    std::string head = format_head(spec, res.headers, opt_.name);

    if (req_.is_head()) {
      // No body will be sent: tell a channel's producer to stop.
      if (sb.channel) {
        sb.stop.request_stop();
        sb.channel->close();
      }
      out_ = std::move(head);
      return send_out(keep_ ? After::next : After::close);
    }

    if (sb.chunk_producer) return run_chunk_producer(res.stream, std::move(head), chunked);

    stream_.emplace();
    Stream& s = *stream_;
    s.body = res.stream;
    s.chunked = chunked;
    s.keepalive = sb.options.keepalive;
    if (!s.keepalive && sb.sse) s.keepalive = opt_.sse_keepalive;
    s.keepalive_text = sb.options.keepalive_text;
    s.channel = sb.channel;
    s.stop = sb.stop;
    if (sb.event_producer) {
      // Bounded: a client that stops reading holds the producer, not the server's memory; once
      // a write has stalled for write_timeout the connection ends and the producer's send fails.
      s.channel = std::make_shared<EventChannel>(0, kEventsAhead);
      s.stop = std::stop_source();
    }
    if (!s.channel) {
      util::log("{}: a streamed response without a source", opt_.name);
      s.channel = std::make_shared<EventChannel>();
      s.channel->close();
    }
    // Events sent while a pump is queued or a write is in flight wake nobody: that pump, or
    // the one after the write, takes them all.
    std::weak_ptr<Conn> weak = weak_from_this();
    s.channel->set_listener([weak] {
      if (auto self = weak.lock()) {
        if (!self->notified_.exchange(true)) asio::post(self->strand_, [self] { self->pump(); });
      }
    });
    s.last_write = Clock::now();
    if (sb.event_producer) {
      // The producer runs on a thread of its own, never on the loop: whatever it waits for, the
      // loop writes each event it sends as soon as it is sent.
      s.producer_running = true;
      producer_returned_.store(false);
      run_->beside(loop_, [self = shared_from_this(), channel = s.channel, token = s.stop.get_token(),
                           fn = sb.event_producer]() mutable {
        try {
          fn(*channel, token);
        } catch (const std::exception& e) {
          util::log("{}: event producer failed: {}", self->opt_.name, e.what());
        } catch (...) {
          util::log("{}: event producer failed: unknown exception", self->opt_.name);
        }
        // The rest runs on the connection's loop, and this thread keeps no reference to the
        // connection: the server lets a loop go once every slot is given back, and the last
        // reference dropped here after that would free the connection without its loop. The
        // close wakes the pump, which sees the producer gone; a connection that has ended
        // meanwhile waits for this to give its slot back.
        Conn& conn = *self;
        asio::post(conn.strand_, [self = std::move(self), channel = std::move(channel)] {
          self->producer_returned_.store(true);
          channel->close();
          if (self->conn_closed_.load()) self->release();
        });
      });
    }
    state_ = St::streaming;
    out_ = std::move(head);
    // The head waits a moment for the first events, so that a quick producer's answer leaves in
    // one write; a producer that waits for its source has the head sent alone.
    head_due_ = Clock::now() + kHeadWait;
    notified_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->pump(); });
  }

  // Writes what the channel holds (and the head, the first time) in one write; ends the body
  // when the channel is closed and drained, or the server stops.
  void pump() {
    if (state_ != St::streaming || !stream_) {
      notified_.store(false);
      return;
    }
    if (writing_) return;  // its completion pumps (the flag stays set until then)
    notified_.store(false);
    Stream& s = *stream_;
    if (s.producer_running && producer_returned_.load()) s.producer_running = false;
    if (s.ended) return stream_finished();
    if (conn_stop_.stop_requested()) {
      // Queued events are still written, then the body ends.
      s.stop.request_stop();
      s.channel->close();
      s.server_stop = true;
      keep_ = false;
    }
    // At most a channel's worth per write: a producer as fast as this loop would otherwise keep
    // it here, piling everything up for one write that a client who does not read never takes.
    taken_.clear();
    s.channel->try_recv_all(taken_, kEventsAhead);
    for (const auto& item : taken_) append_chunk(out_, item, s.chunked);
    if (s.channel->closed() && s.channel->size() == 0) {
      s.ended = true;
      if (s.chunked) out_.append("0\r\n\r\n");
    }
    const bool head_only = !taken_.empty() ? false : head_due_ != Clock::time_point{};
    taken_.clear();
    if (!out_.empty() && !(head_only && !s.ended && Clock::now() < head_due_)) return stream_write();
    if (s.ended) return stream_finished();
    stream_wait();
  }

  void stream_write() {
    writing_ = true;
    head_due_ = {};
    stream_->last_write = Clock::now();
    set_deadline(Clock::now() + opt_.write_timeout);
    arm_timer();
    after_ = After::stream;
    asio::async_write(sock_, asio::buffer(out_), write_progress(),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->on_written(ec); });
  }

  void stream_written() {
    writing_ = false;
    pump();
  }

  // Nothing to write: wake for the keep-alive, or to look whether the client went away.
  void stream_wait() {
    Clock::time_point next = Clock::now() + opt_.stream_poll;
    if (stream_->keepalive) next = std::min(next, stream_->last_write + *stream_->keepalive);
    if (head_due_ != Clock::time_point{}) next = std::min(next, head_due_);
    set_deadline(next);
    arm_timer();
  }

  void stream_tick() {
    Stream& s = *stream_;
    if (writing_) return client_gone();  // a write stalled past write_timeout
    if (conn_stop_.stop_requested()) return pump();
    if (peer_gone(fd_)) return client_gone();
    if (s.keepalive && Clock::now() - s.last_write >= *s.keepalive) {
      append_chunk(out_, s.keepalive_text, s.chunked);
      return stream_write();
    }
    pump();
  }

  void client_gone() {
    if (stream_) {
      stream_->stop.request_stop();
      stream_->channel->close();
    }
    finish();
  }

  // The body is written: the connection goes on, or ends, once the producer has returned (its
  // last close pumps again).
  void stream_finished() {
    if (stream_->producer_running) {
      clear_deadline();
      return;
    }
    stream_->channel->set_listener(nullptr);
    stream_.reset();
    if (keep_) return next_request();
    finish();
  }

  // The producer writes the body itself, on a thread of its own; the connection waits meanwhile
  // (nothing of it runs on the loop) and goes on once it has returned.
  void run_chunk_producer(std::shared_ptr<StreamBody> body, std::string head, bool chunked) {
    state_ = St::handling;
    run_->beside(loop_, [self = shared_from_this(), body = std::move(body), head = std::move(head), chunked]() mutable {
      const bool go_on = self->produce_chunks(*body, head, chunked);
      // No reference stays on this thread (see the event producer above).
      Conn& conn = *self;
      asio::post(conn.strand_, [self = std::move(self), go_on] { self->chunks_done(go_on); });
    });
  }

  // On the producer's thread: the head, the producer's pieces as it writes them, the last chunk.
  // Whether the connection may serve a next request.
  bool produce_chunks(StreamBody& sb, std::string& head, bool chunked) {
    BlockingWriter w(fd_, chunked, opt_.write_timeout);
    iovec v{head.data(), head.size()};
    if (!write_all_blocking(fd_, &v, 1, opt_.write_timeout)) return false;
    bool server_stop = false;
    {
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
      server_stop = conn_stop_.stop_requested();
    }
    if (w.aborted() || w.failed() || !w.finish()) return false;
    return keep_ && !server_stop;
  }

  void chunks_done(bool go_on) {
    if (state_ == St::closed) return;
    if (go_on) return next_request();
    finish();
  }

  // --- deadlines --------------------------------------------------------------------------------

  void set_deadline(Clock::time_point d) { deadline_ = d; }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }

  // Makes sure the timer fires no later than the deadline; a later deadline is picked up when it
  // fires early.
  void arm_timer() {
    if (deadline_ == Clock::time_point::max()) return;
    if (timer_pending_ && timer_at_ <= deadline_) return;
    timer_pending_ = true;
    timer_at_ = deadline_;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) { self->on_timer(ec, gen); });
  }

  void on_timer(const error_code&, uint64_t gen) {
    if (gen != timer_gen_) return;  // replaced by a sooner one
    timer_pending_ = false;
    if (state_ == St::closed) return;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return arm_timer();
    on_timeout();
  }

  void on_timeout() {
    clear_deadline();
    switch (state_) {
      case St::sniff:
      case St::head:
        if (got_first_byte_) {
          // The read still waiting is dropped; the answer goes out instead.
          ++read_gen_;
          error_code ec;
          sock_.cancel(ec);
          return send_error(408);
        }
        return finish();
      case St::streaming: return stream_tick();
      case St::idle:
      case St::body:
      case St::writing:
      case St::linger:
        return finish();
      case St::handling:
      case St::closed:
        return;
    }
  }

  // --- stop and close ---------------------------------------------------------------------------

  void on_server_stop() {
    switch (state_) {
      case St::sniff:
      case St::idle:
      case St::head:
      case St::body:
      case St::linger:
        return finish();
      case St::streaming:
        if (!writing_) pump();
        return;
      default:
        return;  // a handler or a write finishes first, then the connection closes
    }
  }

  void finish() {
    if (state_ == St::closed) return;
    state_ = St::closed;
    error_code ec;
    timer_.cancel();
    ++timer_gen_;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.cancel(ec);
    if (stream_) {
      stream_->stop.request_stop();
      stream_->channel->close();
      stream_->channel->set_listener(nullptr);
      // Released when the producer returns (it looks at conn_closed_ after its return is
      // marked; this looks at the mark after conn_closed_: one of the two sees the other).
      conn_closed_.store(true);
      if (stream_->producer_running && !producer_returned_.load()) return;
    }
    release();
  }

  void release() {
    if (released_) return;
    released_ = true;
    // The slot goes first, so that the socket's number cannot be taken by a new connection
    // while the slot table still names it.
    run_->release(id_);
    error_code ec;
    sock_.close(ec);
  }

  std::shared_ptr<RunState> run_;
  const ServerOptions& opt_;
  Loop& loop_;
  // The socket and the timer name the strand's own type, not Asio's type-erased executor: each
  // completion then goes to the strand without a call through the erased one.
  using Strand = asio::strand<asio::io_context::executor_type>;
  Strand strand_;
  asio::basic_stream_socket<tcp, Strand> sock_;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> timer_;
  uint64_t id_;
  int fd_;
  PeerAddress peer_;
  std::shared_ptr<SlotState> slot_;
  std::stop_source conn_stop_;
  std::stop_token conn_token_ = conn_stop_.get_token();
  beast::flat_buffer buf_;

  St state_ = St::sniff;
  After after_ = After::close;
  std::optional<RequestParser> parser_;  // fills req_
  ServerRequest req_;
  bool unread_body_ = false;
  bool keep_ = false;
  bool got_first_byte_ = false;
  bool pending_due_ = false;           // a head begun while idle, its slot not told yet
  Clock::time_point pending_since_{};  // when that head began
  uint64_t head_bytes_ = 0;            // bytes of the current head read so far
  uint64_t read_gen_ = 0;
  bool released_ = false;
  size_t drained_ = 0;
  std::string out_;
  std::string body_;

  Clock::time_point head_deadline_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_{};
  bool timer_pending_ = false;
  uint64_t timer_gen_ = 0;

  std::optional<Stream> stream_;
  // Set while a pump is queued or a stream's write is in flight; new events then wake nobody.
  std::atomic<bool> notified_{false};
  std::atomic<bool> producer_returned_{false};
  std::atomic<bool> conn_closed_{false};
  std::vector<std::string> taken_;  // events taken out of the channel for one write
  Clock::time_point head_due_{};    // a stream's head not written yet: when it goes alone
  bool writing_ = false;
};

// HTTP/2 with prior knowledge: the connection is served by the nghttp2 adapter (h2c.cpp).
bool serve_h2c(Conn& conn, beast::flat_buffer& buf) {
  conn.serve_h2(buf);
  return true;
}

}  // namespace

std::string format_head(const HeadSpec& spec, const Headers& headers, std::string_view log_name) {
  std::string out;
  format_head_into(out, spec, headers, log_name);
  return out;
}

void format_head_into(std::string& out, const HeadSpec& spec, const Headers& headers, std::string_view log_name) {
  const int code = spec.status < 100 || spec.status > 999 ? 500 : spec.status;
  std::string_view reason = reason_phrase(spec.status);
  if (reason.empty()) reason = "Status";
  const bool drop_length = spec.streamed || !spec.keep_length;
  // Written in place, into room for the longest head these fields can make: the status line,
  // the handler's fields, the server's own (150 bytes at most) and the blank line.
  size_t room = 16 + reason.size() + 160;
  for (const auto& [key, value] : headers) room += key.size() + value.size() + 4;
  const size_t start = out.size();
  // The size handed to the writer is not used: GCC 12 hands it the grown capacity.
  out.resize_and_overwrite(start + room, [&](char* buf, size_t) {
    char* p = buf + start;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    auto field = [&put](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    };
    put(spec.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    *p++ = static_cast<char>('0' + code / 100);
    *p++ = static_cast<char>('0' + code / 10 % 10);
    *p++ = static_cast<char>('0' + code % 10);
    *p++ = ' ';
    put(reason);
    put("\r\n");
    for (const auto& [key, value] : headers) {
      if (key.empty() || !header_value_ok(key) || !header_value_ok(value)) {
        util::log("{}: dropped a response header with a line break: {}", log_name, key);
        continue;
      }
      if (iequals(key, "connection") || iequals(key, "transfer-encoding")) continue;
      if (drop_length && iequals(key, "content-length")) continue;
      field(key, value);
    }
    if (spec.sse) {
      if (!headers.has("content-type")) field("Content-Type", "text/event-stream");
      if (!headers.has("cache-control")) field("Cache-Control", "no-cache");
    }
    if (spec.content_length) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *spec.content_length);
      (void)ec;
      field("Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    if (spec.chunked) field("Transfer-Encoding", "chunked");
    if (spec.version >= 11 && !spec.keep_alive) field("Connection", "close");
    if (spec.version < 11 && spec.keep_alive) field("Connection", "keep-alive");
    put("\r\n");
    return static_cast<size_t>(p - buf);
  });
}

void start_connection(const std::shared_ptr<RunState>& run, Loop& loop, uint64_t id, int fd, PeerAddress peer,
                      std::shared_ptr<SlotState> st) {
  std::shared_ptr<Conn> conn;
  loop.conns.fetch_add(1, std::memory_order_relaxed);
  try {
    conn = std::make_shared<Conn>(run, loop, id, fd, std::move(peer), std::move(st));
  } catch (const std::exception& e) {
    loop.conns.fetch_sub(1, std::memory_order_relaxed);
    util::log("{}: cannot serve a connection: {}", run->options.name, e.what());
    run->release(id);
    ::close(fd);
    return;
  }
  conn->begin();
}

}  // namespace net::detail
