#pragma once
// net::Server: an HTTP/1.1 server on Boost.Beast and Boost.Asio, serving a net::Router
// (router.hpp) from a small pool of event-loop threads. Beast stays out of this header.
//
//   net::Server server;
//   server.router().get("/api/health", [](net::ServerRequest&) { return net::ServerResponse::json(util::json::Obj{{"ok", true}}); });
//   auto port = server.start("127.0.0.1", 0);   // Result<uint16_t>: the bound port
//   ...
//   server.stop();
//
// Threads:
//  - ServerOptions::loop_threads event loops (an io_context each) all wait on the one listening
//    socket; the first to run accepts (a few at a time) and hands each admitted connection to
//    a loop: the fullest of those serving fewer than 8 (so a lightly used server wakes few
//    loops), else the one with the fewest (the one that accepted, unless another has at least
//    two fewer); a loop whose threads are all inside handlers takes none. There it is read,
//    parsed and answered without a thread of its own. Waiting for a request, reading its head
//    and body, and writing a plain answer or an event stream never hold a thread.
//  - Handlers (and middleware) run on the loop thread that read the request, and may block:
//    when every thread of a loop has been inside a handler for 10 ms and one of them waits (is
//    not running or ready to run), or for 100 ms while they compute (each had the processor for
//    at least an eighth of the time since the watchdog saw the loop held), a spare thread joins
//    the loop and serves its other connections; it leaves once the loop has a free thread again.
//    A loop thread that merely lost its processor on a busy machine, or runs quick handlers one
//    after another, gets no spare. One watchdog thread
//    looks every 5 ms while handlers run (and sleeps while none do); it also polls the sockets of
//    handlers older than 50 ms for a client that hung up.
//  - A handler whose answer waits on another process answers ServerResponse::later: the
//    connection then waits without a thread (the loop serves others) until the answer is handed
//    to its Reply, from any thread, and is written from the loop.
//  - The producer of a streamed body (a ChunkProducer, which writes as it goes, or an
//    EventProducer, whose channel's events the loop writes as they come) runs on a thread of
//    its own (a pool of the server's, grown while streams run), never on a loop thread: a
//    producer that waits for its source holds no loop, and its first bytes leave when it sends them.
//  - Every thread is named and gets the crash handler's set-up (crash::prepare_thread), so that
//    even a stack overflow in a handler leaves a crash record.
//  - Each answer goes out in one gathered write (head and body); an event stream writes the
//    events that are waiting together, its head with the first of them (the head waits at most
//    2 ms for them, then goes alone). Events sent while a write is out go in the next one, and
//    wake the loop once.
//
// Connections:
//  - Keep-alive: a connection serves requests until the client or a "connection: close" ends it,
//    an idle wait for the next request passes ServerOptions::idle_timeout, or the server stops.
//  - Slots: at most ServerOptions::max_connections at once, and at most
//    ServerOptions::max_per_peer from one peer address (loopback peers are exempt unless
//    ServerOptions::loopback_exempt is off; the global cap holds for them too). A connection is
//    pending while it is new and silent or reading a request head, idle while kept alive between
//    requests, busy from a complete head until its answer is written. When a new connection finds
//    its peer's slots, or all slots, taken, one connection (of that peer, or of all) is closed to
//    make room, in this order: the pending one (older than a quarter second) whose head has come
//    in slowest, the idle one that waited longest, a younger pending one; a connection whose
//    next bytes wait unread in its socket (its loop is behind) is passed over while another can
//    go (at most 16 are passed over for one newcomer). Only when every one is
//    busy is the new connection answered at once, without reading its request, with "503 Service
//    Unavailable" ("retry-after: 1", "connection: close", body "too many connections") and
//    closed; the answer is best effort (a client that is still sending may see a reset instead).
//    The last ServerOptions::reserved_slots slots (at most an eighth of them) are kept for new
//    clients: once fewer are free, a new connection first closes the slowest pending one.
//  - Slow clients: a new connection must send its first byte within
//    ServerOptions::first_byte_timeout, and a request head (request line and header fields) must
//    be complete within ServerOptions::head_timeout of its first byte, however the bytes trickle
//    in; a head that is late is answered "408 Request Timeout" and the connection closed. Once
//    the head is in, each read of the body may stall for ServerOptions::read_timeout.
//  - Memory: the read buffer of a connection holds at most ServerOptions::header_limit plus
//    kReadMargin bytes. A request head over header_limit is answered 431. A chunked body's
//    size lines (with their extensions) and its trailer fields must fit that buffer too: a longer
//    chunk line is answered 400, a longer trailer section 431; the extensions of all chunks
//    together may hold ServerOptions::chunk_ext_limit bytes (over it: 400). Trailer fields are
//    read and dropped.
//  - The router's gates (Router::gate) see each request's head before its body is read: a request
//    they refuse is answered at once, its body left unread (the connection closes after the
//    answer and a short drain when one was on its way), and "Expect: 100-continue" gets that
//    answer instead of "100 Continue".
//  - ServerRequest bodies are read with a Beast body_limit (per route, else ServerOptions::body_limit).
//    A declared Content-Length over the limit is refused without reading the body; a chunked
//    body is read only up to the limit. The request still passes the middleware with
//    req.body_status == too_large, is answered 413 by the router, and the connection closes
//    after a short drain. "Expect: 100-continue" is answered with "100 Continue" only when the
//    body will be read.
//  - A malformed request is answered 400 ("Bad Request") and the connection closed; a head over
//    ServerOptions::header_limit gets 431 ("Request Header Fields Too Large"). After such an
//    answer the server reads and drops what the client still sends for a moment (at most a few
//    MiB, half a second) so that the client sees the answer rather than a reset.
//  - HEAD: the answer's headers (content-length included) without the body.
//
// Stop: stop() closes the listener, closes every connection that waits for a request, ends live
// streams (the producer's stop token fires, the channel closes, the body ends with its final
// chunk), lets handlers that are running finish and write their answer (with
// "connection: close"), and returns once every connection has ended or after
// ServerOptions::stop_grace; connections still open then are shut down hard, and threads still
// inside a handler are left to end on their own (they hold the server's shared state, not the
// Server object).
//
// HTTP/2: a connection whose first bytes are the HTTP/2 prior-knowledge preface
// ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", h2c) is served over HTTP/2 by an nghttp2 adapter
// (h2c.cpp): it holds its loop thread (which counts as busy, so the loop gets a spare) while it is
// open, turns each stream into a net::ServerRequest (version 20) and runs Router::handle of GET and
// HEAD on that thread while handlers are quick; other methods, and a path whose handler blocked,
// run on the blocking pool, so that those streams run concurrently, streamed bodies included.
// The same limits hold (gates on the head, body limit, 413 before the body), and flow control
// keeps to them: a stream's window grows past the protocol's default only once the gates let it
// through, and never past its body limit, so a connection holds no body of a refused stream
// (h2c.cpp tells what it still reads and drops). It ends when the client closes it, after
// idle_timeout without a stream, or with a GOAWAY when the server stops. An HTTP/1.1 request
// with "Upgrade: h2c" is answered over HTTP/1.1.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_types.hpp"
#include "net/router.hpp"
#include "util/result.hpp"

namespace net {

// Bytes the read buffer may hold beyond ServerOptions::header_limit (the start of a body, or
// pipelined requests, read together with a head).
inline constexpr size_t kReadMargin = 16 * 1024;

struct ServerOptions {
  // A name for log lines ("[QAV] http(api): ...") and thread names.
  std::string name = "http";
  size_t max_connections = 256;
  // Connections from one peer address at once; 0 means no cap.
  size_t max_per_peer = 16;
  // Loopback peers (127.0.0.0/8, ::1) are not held to max_per_peer.
  bool loopback_exempt = true;
  // Slots kept for new clients (at most max_connections / 8): once fewer are free, a new
  // connection closes the pending one whose head comes in slowest.
  size_t reserved_slots = 8;
  // Event-loop threads; 0: one per core, at most 4.
  size_t loop_threads = 0;
  // The body limit of routes that set none.
  size_t body_limit = kDefaultBodyLimit;
  // Limit of the request line and header fields together; over it → 431.
  size_t header_limit = 64 * 1024;
  // Bytes of chunk extensions in one request, all chunks together; over it → 400.
  size_t chunk_ext_limit = 4 * 1024;
  // How long a new connection may stay silent before the first byte of its first request.
  std::chrono::milliseconds first_byte_timeout{10'000};
  // How long a request head may take from its first byte to its end; over it → 408.
  std::chrono::milliseconds head_timeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long one read of a request (header or body) may stall once it has begun.
  std::chrono::milliseconds read_timeout{30'000};
  // How long one write may stall before the client counts as gone.
  std::chrono::milliseconds write_timeout{30'000};
  // Default keep-alive interval of SSE responses.
  std::chrono::milliseconds sse_keepalive{15'000};
  // How often an idle stream polls its socket for a client that went away.
  std::chrono::milliseconds stream_poll{100};
  // How long stop() waits for connections to end.
  std::chrono::milliseconds stop_grace{2'000};
  // listen() backlog: room for a burst of new clients (a pool opening its connections at once)
  // while the loops are busy; a full one drops their handshakes, which retry only after a second.
  int backlog = 511;
};

// The event loop (numbered from 0 within its server) that the calling thread serves, as one of
// its threads or as a spare; -1 on any other thread.
int this_loop();

class Server {
 public:
  explicit Server(ServerOptions options = {});
  explicit Server(Router router, ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The router to fill before start(); start() takes a copy, so later changes apply from the
  // next start only.
  Router& router();

  // Binds host:port and starts serving; returns the bound port. `host` is an IP literal ("[::1]"
  // brackets allowed, "" means 127.0.0.1) or a name, of whose addresses the first that binds is
  // used; port 0 lets the system choose. On failure nothing runs and the error is the system's
  // bare text (of the last address tried), e.g. "Address already in use", for callers to wrap
  // ("绑定 {} 失败: {}"). Fails also when already running.
  Result<uint16_t> start(std::string_view host, uint16_t port);
  // Stops serving (see above). Safe to call when not running and more than once; the server
  // can be started again afterwards. Do not call it from a handler of the same server: it would
  // wait for that handler's own connection until the grace period ends.
  void stop();

  bool running() const;
  // The bound port, 0 when not running.
  uint16_t port() const;
  // The bound address as an IP literal, "" when not running.
  std::string host() const;
  // "http://127.0.0.1:8600" ("http://[::1]:8600" for IPv6), "" when not running.
  std::string base_url() const;
  // Connections open now.
  size_t active_connections() const;
  // Threads running the event loops now: ServerOptions::loop_threads (or its default), plus the
  // spares lent to loops whose threads are held by handlers; 0 when not running.
  size_t loop_threads() const;
  const ServerOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
