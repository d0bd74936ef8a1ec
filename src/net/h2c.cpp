// HTTP/2 with prior knowledge (h2c) for net::Server, on libnghttp2. One connection is served on
// the loop thread that read its preface (which counts as busy, so the loop lends itself a spare
// thread). The GET and HEAD handlers of the streams a read completes run on that thread, one after
// another, and their answers go out together in one write; once a handler of a path has taken
// long (it blocks), the connection's later streams of that path run on the blocking pool instead,
// so that they run concurrently, until one of them is quick again. Other methods run on the pool. Answers and body pieces from other threads come back to the connection
// thread through a queue and an eventfd. Streamed bodies (event streams, chunk producers) are pulled by nghttp2 as DATA
// frames, pausing the stream while its producer has nothing new.
//
// Hostile clients: header fields count as decoded (HPACK can name a 4 KiB table entry with one
// byte), per request against header_limit (431) and over the open streams against
// kConnHeaderBudget (GOAWAY); a connection without an open stream is idle for the slot table.
// Request bodies: a stream's flow-control window is the protocol's default 64 KiB until the
// router's gates have let its head through, then opens as the body comes, never beyond its body
// limit and one byte more (which shows a body over it); the window of a stream they refuse never
// opens. A stream answered before its body ended (refused at its head, or over its limit) may
// send the rest it announced, dropped, as far as kDrainBudget holds it together with the other
// streams doing so, as an HTTP/1.1 connection drains after such an answer (clients that cannot
// stop an upload wait for the window, or fail on a reset); any other is reset with NO_ERROR once
// its answer is out. So a connection holds no body of a refused request and at most the limits
// of the streams that passed, and takes in at most the default window of each stream it refuses
// and kDrainBudget at a time. The connection's window is given back as DATA is read.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <mutex>
#include <thread>

#include "crash/crash.hpp"
#include "net/http_connection.hpp"
#include "net/url.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace net::detail {

namespace {

using std::chrono::milliseconds;

// Bytes a stream's producer may run ahead of what the client has taken.
constexpr size_t kStreamAhead = 1024 * 1024;
constexpr uint32_t kMaxStreams = 256;
// The most a stream's window opens at once (its limit, when smaller, plus one byte).
constexpr int32_t kWindow = 1 << 20;
// Bytes of announced request bodies that a connection lets clients send after their answer,
// dropped, at a time (a stream gives its part back when it ends): as much as an HTTP/1.1
// connection reads after such an answer.
constexpr size_t kDrainBudget = 4 * 1024 * 1024;
// A handler run on the connection's thread that takes longer than this sends the connection's
// later streams of its path to the blocking pool.
constexpr milliseconds kInlineBudget{20};
constexpr size_t kMaxSlowPaths = 64;
// Decoded header bytes (name, value and 32 per field, as HTTP/2 counts them) that the open
// streams of one connection may hold together: HPACK lets a few bytes on the wire name a field
// of the whole dynamic table again and again.
constexpr size_t kConnHeaderBudget = 1024 * 1024;
// The HPACK dynamic tables of both directions stay at the protocol's default size.
constexpr uint32_t kHeaderTable = 4096;

bool hop_by_hop(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "transfer-encoding") || iequals(name, "keep-alive") ||
         iequals(name, "upgrade") || iequals(name, "proxy-connection");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// One stream: its request as it arrives, then its answer's body as it is produced.
struct H2Stream {
  int32_t id = 0;
  ServerRequest req;
  size_t limit = 0;
  std::optional<size_t> declared;  // the body's announced length ("content-length")
  size_t received = 0;          // body bytes received (against limit + 1, once admitted)
  bool admitted = false;        // the gates let its head through: its window opens
  size_t draining = 0;          // of the drain budget, held for the rest of its body
  size_t header_bytes = 0;      // decoded header bytes held, counted against the connection
  bool headers_over = false;    // over the header limit: answered 431, fields dropped
  bool dispatched = false;
  bool head = false;  // a HEAD request: the answer goes without its body

  std::mutex mu;
  std::condition_variable_any cv;
  std::string pending;  // body bytes not yet taken by nghttp2
  size_t offset = 0;    // of them, taken
  bool eof = false;     // the body ends after `pending`
  bool closed = false;  // the stream is gone (client reset, connection end)
  std::stop_source stop;
};

// What the connection thread and the stream threads share.
struct H2Shared {
  std::mutex mu;
  struct Answer {
    int32_t id;
    std::optional<ServerResponse> response;  // none: more body is ready
    std::string path;  // of an answer from the pool: the request's path,
    bool quick = false;  // and whether its handler took less than kInlineBudget
  };
  std::deque<Answer> queue;
  int wake_fd = -1;
  milliseconds write_timeout{30'000};  // how long a stream's body may wait for the client
  bool gone = false;

  ~H2Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void post(Answer a) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (gone) return;
      // The connection thread drains the whole queue once woken: one wake for all of it.
      wake = queue.empty();
      queue.push_back(std::move(a));
    }
    if (!wake) return;
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
};

// Starts an answer that comes later; it reaches the connection as a pool's answer does.
void answer_later(const std::shared_ptr<H2Shared>& shared, int32_t id, std::function<void(Reply)> start) {
  Reply reply([shared, id](ServerResponse res) { shared->post({id, std::move(res), {}}); });
  try {
    start(std::move(reply));
  } catch (const std::exception& e) {
    util::log("http2: a later answer could not start: {}", e.what());
  }
}

// Appends body bytes to a stream, waiting while the client lags far behind; false once the
// stream is gone.
bool stream_write(H2Shared& shared, H2Stream& s, std::string_view data) {
  {
    std::unique_lock lock(s.mu);
    const bool room = s.cv.wait_for(lock, s.stop.get_token(), shared.write_timeout,
                                    [&] { return s.closed || s.pending.size() - s.offset < kStreamAhead; });
    if (s.closed || s.stop.stop_requested()) return false;
    if (!room) {
      // The client has taken nothing for write_timeout: the stream ends and its producer stops.
      lock.unlock();
      s.stop.request_stop();
      shared.post({s.id, ServerResponse(-1)});
      return false;
    }
    s.pending.append(data);
  }
  shared.post({s.id, std::nullopt});
  return true;
}

void stream_end(H2Shared& shared, H2Stream& s) {
  {
    std::lock_guard lock(s.mu);
    s.eof = true;
  }
  shared.post({s.id, std::nullopt});
}

class H2ChunkWriter final : public ChunkWriter {
 public:
  H2ChunkWriter(std::shared_ptr<H2Shared> shared, std::shared_ptr<H2Stream> s)
      : shared_(std::move(shared)), s_(std::move(s)) {}
  bool write(std::string_view data) override {
    if (data.empty()) return !s_->stop.stop_requested();
    return stream_write(*shared_, *s_, data);
  }
  bool client_connected() override {
    std::lock_guard lock(s_->mu);
    return !s_->closed;
  }
  std::stop_token stop_token() const override { return s_->stop.get_token(); }
  void abort() override {
    s_->stop.request_stop();
    shared_->post({s_->id, ServerResponse(-1)});  // a reset of the stream
  }

 private:
  std::shared_ptr<H2Shared> shared_;
  std::shared_ptr<H2Stream> s_;
};

void start_thread(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)] {
    util::set_thread_name(name);
    crash::prepare_thread();
    fn();
  }).detach();
}

// Feeds a streamed body into its stream on a thread of its own.
void run_stream_body(const std::shared_ptr<H2Shared>& shared, const std::shared_ptr<H2Stream>& s,
                     std::shared_ptr<StreamBody> body, milliseconds default_keepalive, const std::string& name) {
  start_thread(name + "-h2body", [shared, s, body, default_keepalive, name] {
    if (body->chunk_producer) {
      H2ChunkWriter w(shared, s);
      try {
        body->chunk_producer(w);
      } catch (const std::exception& e) {
        util::log("{}: chunk producer failed: {}", name, e.what());
      }
      stream_end(*shared, *s);
      return;
    }
    auto channel = body->channel;
    std::stop_source producer_stop = body->stop;
    if (body->event_producer) {
      channel = std::make_shared<EventChannel>(0, kEventsAhead);
      producer_stop = std::stop_source();
      auto fn = body->event_producer;
      start_thread(name + "-h2prod", [channel, fn, token = producer_stop.get_token(), name] {
        try {
          fn(*channel, token);
        } catch (const std::exception& e) {
          util::log("{}: event producer failed: {}", name, e.what());
        }
        channel->close();
      });
    }
    if (!channel) {
      stream_end(*shared, *s);
      return;
    }
    // The stream's end stops the producer.
    std::stop_callback on_gone(s->stop.get_token(), [&] {
      producer_stop.request_stop();
      channel->close();
    });
    std::optional<milliseconds> keepalive = body->options.keepalive;
    if (!keepalive && body->sse) keepalive = default_keepalive;
    const auto wait = keepalive.value_or(milliseconds(60'000));
    for (;;) {
      auto item = channel->recv_for(wait);
      if (item) {
        if (!stream_write(*shared, *s, *item)) break;
        continue;
      }
      if (channel->closed() && channel->size() == 0) break;
      if (keepalive && !stream_write(*shared, *s, body->options.keepalive_text)) break;
    }
    producer_stop.request_stop();
    channel->close();
    stream_end(*shared, *s);
  });
}

class H2Conn {
 public:
  H2Conn(const std::shared_ptr<RunState>& run, Loop& loop, uint64_t id, int fd, const PeerAddress& peer,
         std::stop_token stop, std::shared_ptr<SlotState> slot)
      : run_(run), loop_(loop), opt_(run->options), id_(id), fd_(fd), peer_(peer), stop_(std::move(stop)),
        shared_(std::make_shared<H2Shared>()), slot_(std::move(slot)) {}

  ~H2Conn() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->gone = true;
      shared_->queue.clear();
    }
    for (auto& [id, s] : streams_) close_stream(*s);
    if (session_) nghttp2_session_del(session_);
  }

  void serve(std::string_view received) {
    // Frames go out as soon as they are written (a HEADERS frame and its DATA are separate
    // writes, which Nagle's algorithm would hold back for the peer's delayed ACK).
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared_->write_timeout = opt_.write_timeout;
    if (shared_->wake_fd < 0 || !open_session()) return;
    if (!recv_bytes(received)) return;
    run_ready();
    auto last_activity = Clock::now();
    bool goaway = false;
    for (;;) {
      drain_queue();
      if (!goaway && (stop_.stop_requested() || run_->stopping.load())) {
        // Streams in progress may end; their producers are told to stop.
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        for (auto& [id, s] : streams_) s->stop.request_stop();
        goaway = true;
      }
      if (!send_pending()) return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
      if (goaway && streams_.empty()) return;
      // Without an open stream the connection is idle for the slot rules, as a kept-alive
      // HTTP/1.1 connection between requests: a PING or SETTINGS frame keeps it no busier.
      if (!mark_phase(streams_.empty() ? Phase::idle : Phase::busy)) return;

      milliseconds wait = streams_.empty() ? opt_.idle_timeout : milliseconds(1000);
      if (streams_.empty() && Clock::now() - last_activity >= opt_.idle_timeout) {
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        send_pending();
        return;
      }
      pollfd p[3] = {{fd_, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}, {run_->stop_fd, POLLIN, 0}};
      int r = ::poll(p, goaway ? 2 : 3, static_cast<int>(std::min<long long>(wait.count(), 60'000)));
      if (r < 0 && errno != EINTR) return;
      if (p[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(shared_->wake_fd, &n, sizeof n);
      }
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16 * 1024];
        ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) return;
        if (got < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        } else {
          last_activity = Clock::now();
          if (!recv_bytes(std::string_view(buf, static_cast<size_t>(got)))) return;
          run_ready();
        }
      }
    }
  }

 private:
  // False once the slot table closed the connection to make room.
  bool mark_phase(Phase p) {
    if (!slot_ || p == phase_) return true;
    phase_ = p;
    return slot_->move_to(p);
  }

  bool open_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_max_deflate_dynamic_table_size(option, kHeaderTable);
    // Windows open only as this adapter decides (open_window, on_frame_send); the connection's
    // as DATA is read (on_data_chunk).
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTable},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                   // Not below the default: a client may have sent that much
                                   // before it reads our settings, and some (python's httpcore)
                                   // fail on the window that then goes below 0.
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_INITIAL_WINDOW_SIZE},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opt_.header_limit)}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
    // Room for request bodies on the connection as a whole, beyond the default 64 KiB.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 * kWindow);
    return true;
  }

  bool recv_bytes(std::string_view data) {
    const ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    if (n < 0) {
      util::log("{}: HTTP/2 connection from {}: {}", opt_.name, peer_.to_string(), nghttp2_strerror(static_cast<int>(n)));
      send_pending();
      return false;
    }
    return true;
  }

  bool send_pending() {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      // Gather what nghttp2 has ready into one write.
      out_.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      while (out_.size() < 64 * 1024) {
        const ssize_t more = nghttp2_session_mem_send(session_, &data);
        if (more <= 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(more));
      }
      if (!write_all(out_)) return false;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(opt_.write_timeout.count())) <= 0) return false;
        continue;
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  void drain_queue() {
    std::deque<H2Shared::Answer> answers;
    {
      std::lock_guard lock(shared_->mu);
      answers.swap(shared_->queue);
    }
    for (auto& a : answers) {
      if (a.quick) slow_paths_.erase(a.path);
      auto it = streams_.find(a.id);
      if (it == streams_.end()) continue;
      if (!a.response) {
        nghttp2_session_resume_data(session_, a.id);
      } else if (a.response->status < 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, a.id, NGHTTP2_INTERNAL_ERROR);
      } else {
        submit(*it->second, std::move(*a.response));
      }
    }
  }

  void submit(H2Stream& s, ServerResponse res) {
    const bool head = s.head;
    const bool streamed = res.stream != nullptr;
    std::vector<std::pair<std::string, std::string>> fields;
    const int status = res.status < 100 || res.status > 999 ? 500 : res.status;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [k, v] : res.headers) {
      if (k.empty() || hop_by_hop(k) || (streamed && iequals(k, "content-length"))) continue;
      fields.emplace_back(lower(k), v);
    }
    if (streamed && res.stream->sse) {
      if (!res.headers.has("content-type")) fields.emplace_back("content-type", "text/event-stream");
      if (!res.headers.has("cache-control")) fields.emplace_back("cache-control", "no-cache");
    }
    if (!streamed && !res.headers.has("content-length")) fields.emplace_back("content-length", std::to_string(res.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }

    if (head || (!streamed && res.body.empty())) {
      if (streamed && res.stream->channel) {
        res.stream->stop.request_stop();
        res.stream->channel->close();
      }
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
      return;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &H2Conn::read_body;
    if (!streamed) {
      std::lock_guard lock(s.mu);
      s.pending = std::move(res.body);
      s.eof = true;
    }
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
    if (streamed) run_stream_body(shared_, streams_.at(s.id), res.stream, opt_.sse_keepalive, opt_.name);
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    std::lock_guard lock(s.mu);
    const size_t left = s.pending.size() - s.offset;
    const size_t n = std::min(left, length);
    std::copy_n(s.pending.data() + s.offset, n, buf);
    s.offset += n;
    if (s.offset == s.pending.size()) {
      s.pending.clear();
      s.offset = 0;
    } else if (s.offset > kStreamAhead) {
      s.pending.erase(0, s.offset);
      s.offset = 0;
    }
    s.cv.notify_all();
    if (s.pending.empty() && s.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  static H2Conn& self(void* user) { return *static_cast<H2Conn*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user);
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    s->req.peer = c.peer_;
    s->req.version = 20;
    c.streams_[s->id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    H2Stream& s = *it->second;
    if (s.headers_over) return 0;
    // The limit applies to the fields as decoded, whatever their size on the wire.
    const size_t field = namelen + valuelen + 32;
    if (s.header_bytes + field > c.opt_.header_limit) {
      s.headers_over = true;
      c.header_bytes_ -= s.header_bytes;
      s.header_bytes = 0;
      s.req = ServerRequest();
      return 0;
    }
    if (c.header_bytes_ + field > kConnHeaderBudget) {
      util::log("{}: HTTP/2 connection from {}: over {} bytes of header fields in its open streams",
                c.opt_.name, c.peer_.to_string(), kConnHeaderBudget);
      nghttp2_session_terminate_session(c.session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s.header_bytes += field;
    c.header_bytes_ += field;
    ServerRequest& req = s.req;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") req.method = std::move(v);
    else if (n == ":path") req.target = std::move(v);
    else if (n == ":authority") req.headers.add("host", std::move(v));
    else if (!n.starts_with(":")) req.headers.add(std::string(n), std::move(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
    auto& c = self(user);
    // Read is read, kept or dropped: the connection's window has room for it again.
    nghttp2_session_consume_connection(session, len);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    H2Stream& s = *it->second;
    s.received += len;
    // A refused stream's, or one already answered: dropped.
    if (!s.admitted || s.dispatched) return 0;
    if (s.received > s.limit) {
      // Over its limit (the window let one byte more through to show it): answered 413 now.
      s.req.body_status = BodyStatus::too_large;
      std::string().swap(s.req.body);
      c.dispatch(it->second);
      return 0;
    }
    s.req.body.append(reinterpret_cast<const char*>(data), len);
    c.open_window(s);
    return 0;
  }

  // Opens a stream's window as far as its limit allows (and one byte more), once half of what it
  // had open is used.
  void open_window(const H2Stream& s) {
    if (!s.admitted || s.dispatched || s.received > s.limit) return;
    const int32_t target = static_cast<int32_t>(std::min<size_t>(s.limit - s.received, kWindow - 1) + 1);
    // What the client may still send: the window less what has come.
    const int32_t window = nghttp2_session_get_stream_effective_local_window_size(session_, s.id);
    const int32_t unread = nghttp2_session_get_stream_effective_recv_data_length(session_, s.id);
    if (window < 0 || unread < 0) return;  // the stream is gone
    const int32_t open = window - unread;
    if (open > target / 2) return;
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, s.id, target - open);
  }

  // Runs the router's gates on a stream's head: false when they refused it, which is answered
  // at once; its window never opens and its body is never kept.
  bool admit(const std::shared_ptr<H2Stream>& s) {
    std::optional<ServerResponse> refused = run_->router->admit(s->req);
    if (!refused) {
      s->admitted = true;
      return true;
    }
    s->dispatched = true;
    s->head = s->req.is_head();
    if (refused->pending) {
      answer_later(shared_, s->id, std::move(refused->pending));
    } else {
      submit(*s, std::move(*refused));
    }
    return false;
  }

  // An answer is out whose request's body has not ended (refused at its head, or over its
  // limit): the client may send the rest it announced while the connection's drain budget
  // holds it, else the stream is reset, so that the client stops sending.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    const int32_t id = frame->hd.stream_id;
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) || id <= 0 ||
        nghttp2_session_get_stream_remote_close(session, id) != 0) {
      return 0;
    }
    auto& c = self(user);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end() && it->second->declared) {
      const H2Stream& s = *it->second;
      const size_t rest = *s.declared - std::min(*s.declared, s.received);
      if (rest <= c.drain_left_) {
        c.drain_left_ -= rest;
        it->second->draining = rest;
        const int32_t window = nghttp2_session_get_stream_effective_local_window_size(session, id);
        const int32_t unread = nghttp2_session_get_stream_effective_recv_data_length(session, id);
        const size_t open = window > unread ? static_cast<size_t>(window - unread) : 0;
        if (rest > open) nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, id, static_cast<int32_t>(rest - open));
        return 0;
      }
    }
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    H2Stream& s = *it->second;
    if (s.headers_over) {
      if (frame->hd.type == NGHTTP2_HEADERS && !s.dispatched) {
        s.dispatched = true;
        c.submit(s, ServerResponse::text("Request Header Fields Too Large", 431));
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto parts = split_target(s.req.target);
      s.req.path = std::move(parts.path);
      s.req.raw_query = std::move(parts.query);
      s.req.query = parse_query(s.req.raw_query);
      if (auto declared = s.req.headers.get("content-length");
          declared && !declared->empty() && declared->size() < 19 &&
          std::all_of(declared->begin(), declared->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        s.declared = std::stoull(std::string(*declared));
      }
      if (!s.req.method.empty() && !s.req.target.empty() && !c.admit(it->second)) return 0;
      s.limit = c.run_->router->body_limit_for(s.req).value_or(c.opt_.body_limit);
      s.req.body_limit = s.limit;
      if (s.declared && *s.declared > s.limit) s.req.body_status = BodyStatus::too_large;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.dispatch(it->second);
    } else if (frame->hd.type == NGHTTP2_HEADERS && s.req.body_status == BodyStatus::too_large && !s.dispatched) {
      // Refused without reading the body, as over HTTP/1.1.
      c.dispatch(it->second);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.open_window(s);
    }
    (void)session;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    close_stream(*it->second);
    c.header_bytes_ -= it->second->header_bytes;
    c.drain_left_ += it->second->draining;
    c.streams_.erase(it);
    return 0;
  }

  static void close_stream(H2Stream& s) {
    {
      std::lock_guard lock(s.mu);
      s.closed = true;
    }
    s.stop.request_stop();
    s.cv.notify_all();
  }

  void dispatch(const std::shared_ptr<H2Stream>& s) {
    if (s->dispatched) return;
    s->dispatched = true;
    if (s->req.method.empty() || s->req.target.empty()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    // Ends with the stream: a reset by the client, the connection's end or the server's stop.
    s->req.stop = s->stop.get_token();
    s->head = s->req.is_head();
    // Run once the read that completed it has been taken in whole (run_ready).
    ready_.push_back(s);
  }

  // Runs the handlers of the streams the last read completed: here while they are quick, else on
  // the blocking pool.
  void run_ready() {
    std::vector<std::shared_ptr<H2Stream>> batch;
    batch.swap(ready_);
    for (auto& s : batch) {
      if (!streams_.contains(s->id)) continue;  // reset by the client meanwhile
      // Other methods may wait for the client's next request (an approval, say), which this
      // thread would then never read: they run on the pool.
      const bool safe = s->req.method == "GET" || s->req.method == "HEAD";
      if (!safe ||
          (!slow_paths_.empty() && (slow_paths_.size() > kMaxSlowPaths || slow_paths_.contains(s->req.path)))) {
        to_pool(s);
        continue;
      }
      ServerResponse res;
      const auto t0 = Clock::now();
      {
        // The client hanging up or the server stopping reaches the handler as on the pool.
        HangupWatch watch(*run_, loop_, fd_, s->stop);
        std::stop_callback on_stop(stop_, [&] { s->stop.request_stop(); });
        res = run_->router->handle(s->req);
      }
      if (Clock::now() - t0 > kInlineBudget) slow_paths_.insert(s->req.path);
      if (res.pending) {
        answer_later(shared_, s->id, std::move(res.pending));
      } else if (streams_.contains(s->id)) {
        submit(*s, std::move(res));
      }
    }
  }

  void to_pool(const std::shared_ptr<H2Stream>& s) {
    // The request moves to the handler's thread; the stream keeps its identity and body side.
    auto shared = shared_;
    auto run = run_;
    auto req = std::make_shared<ServerRequest>(std::move(s->req));
    // On the blocking pool: its threads are reused from stream to stream, and it grows while
    // handlers wait.
    try {
      util::Pool::global().post([shared, run, req, id = s->id] {
        const auto t0 = Clock::now();
        ServerResponse res = run->router->handle(*req);
        if (res.pending) return answer_later(shared, id, std::move(res.pending));
        shared->post({id, std::move(res), std::move(req->path), Clock::now() - t0 <= kInlineBudget});
      });
    } catch (const std::exception& e) {
      util::log("{}: cannot run an HTTP/2 request: {}", opt_.name, e.what());
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    }
  }

  std::shared_ptr<RunState> run_;
  Loop& loop_;
  const ServerOptions& opt_;
  uint64_t id_;
  int fd_;
  PeerAddress peer_;
  std::stop_token stop_;
  std::shared_ptr<H2Shared> shared_;
  std::shared_ptr<SlotState> slot_;  // none: not in a slot table
  Phase phase_ = Phase::busy;
  size_t header_bytes_ = 0;  // decoded header bytes of the open streams
  size_t drain_left_ = kDrainBudget;  // not held by streams that drain
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;  // complete requests not yet handled
  // Paths whose handlers blocked: their streams run on the pool. Past kMaxSlowPaths of them
  // (paths with ids in them), every stream does.
  std::set<std::string> slow_paths_;
  std::string out_;
};

}  // namespace

void serve_h2(const std::shared_ptr<RunState>& run, Loop& loop, uint64_t id, int fd, const PeerAddress& peer,
              std::stop_token stop, std::string_view received, std::shared_ptr<SlotState> slot) {
  H2Conn conn(run, loop, id, fd, peer, std::move(stop), std::move(slot));
  conn.serve(received);
}

}  // namespace net::detail
