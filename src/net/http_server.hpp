#pragma once
// net::Server: an HTTP/1.1 server on Boost.Beast with blocking I/O and one thread per connection,
// serving a net::Router (router.hpp). Beast stays out of this header.
//
//   net::Server server;
//   server.router().get("/api/health", [](net::ServerRequest&) { return net::ServerResponse::json({{"ok", true}}); });
//   auto port = server.start("127.0.0.1", 0);   // Result<uint16_t>: the bound port
//   ...
//   server.stop();
//
// Connections:
//  - One detached thread per accepted connection; the accept loop runs on a thread of its own.
//  - Keep-alive: a connection serves requests until the client or a "connection: close" ends it,
//    an idle wait for the next request passes ServerOptions::idle_timeout, or the server stops.
//  - At most ServerOptions::max_connections at once. An excess connection is answered at once,
//    without reading its request, with "503 Service Unavailable" ("retry-after: 1",
//    "connection: close", a short text body) and closed; the answer is best effort (a client
//    that is still sending may see a reset instead).
//  - ServerRequest bodies are read with a Beast body_limit (per route, else ServerOptions::body_limit).
//    A declared Content-Length over the limit is refused without reading the body; a chunked
//    body is read only up to the limit. The request still passes the middleware (so a gate can
//    refuse it first) with req.body_status == too_large, is answered 413 by the router, and the
//    connection closes after a short drain. "Expect: 100-continue" is answered with
//    "100 Continue" only when the body will be read.
//  - A malformed request is answered 400 and the connection closed; headers over
//    ServerOptions::header_limit get 431.
//  - HEAD: the answer's headers (content-length included) without the body.
//
// Stop: stop() closes the listener, wakes every connection that waits for a request (they
// close), ends live streams (the producer's stop token fires, the channel closes, the body ends
// with its final chunk), lets handlers that are running finish and write their answer (with
// "connection: close"), and returns once every connection thread has ended or after
// ServerOptions::stop_grace; connections still open then are shut down hard and their threads
// left to end on their own (they hold the server's shared state, not the Server object).
//
// HTTP/2: a connection whose first bytes are the HTTP/2 prior-knowledge preface
// ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", h2c) is handed to serve_h2c() in http_connection.cpp,
// which is where an nghttp2 adapter plugs in: it would read frames from the socket, turn each
// stream into a net::ServerRequest, call Router::handle() (on a thread per stream) and write the
// net::ServerResponse back, streamed bodies included. Until it exists such connections are closed.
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

struct ServerOptions {
  // A name for log lines ("[QAV] http(api): ...").
  std::string name = "http";
  size_t max_connections = 256;
  // The body limit of routes that set none.
  size_t body_limit = kDefaultBodyLimit;
  // Limit of the request line and header fields together; over it → 431.
  size_t header_limit = 64 * 1024;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long reading a request (header or body) may stall once it has begun.
  std::chrono::milliseconds read_timeout{30'000};
  // How long one write may stall before the client counts as gone.
  std::chrono::milliseconds write_timeout{30'000};
  // Default keep-alive interval of SSE responses.
  std::chrono::milliseconds sse_keepalive{15'000};
  // How often an idle stream polls its socket for a client that went away.
  std::chrono::milliseconds stream_poll{100};
  // How long stop() waits for connection threads.
  std::chrono::milliseconds stop_grace{2'000};
  // listen() backlog.
  int backlog = 128;
};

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
  // Connection threads alive now.
  size_t active_connections() const;
  const ServerOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
