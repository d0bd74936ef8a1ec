#pragma once
// What the HTTP/2 fuzz targets share: the server's own HTTP/2 connection code (net::detail::
// serve_h2) serving a few routes over one end of a socket pair, fed bytes that the other end
// sent and then closed. The server's answers are read and dropped.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/http_connection.hpp"
#include "net/router.hpp"
#include "util/task.hpp"

// The targets hand connections to serve_h2 themselves; the server's accept path, which would
// start HTTP/1.1 connections, is not built into them.
namespace net::detail {
void start_connection(const std::shared_ptr<RunState>&, Loop&, uint64_t, int fd, PeerAddress, std::shared_ptr<SlotState>) {
  ::close(fd);
}
}  // namespace net::detail

namespace fuzz_h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::shared_ptr<net::detail::RunState> run_state() {
  static std::shared_ptr<net::detail::RunState> run = [] {
    auto r = std::make_shared<net::detail::RunState>();
    r->options.name = "fuzz";
    r->options.header_limit = 16 * 1024;
    r->options.body_limit = 64 * 1024;
    r->options.idle_timeout = std::chrono::milliseconds(200);
    r->options.write_timeout = std::chrono::milliseconds(200);
    net::Router router;
    router.get("/a", [](net::ServerRequest& req) { return net::ServerResponse::text("a" + req.raw_query); });
    router.post("/b", [](net::ServerRequest& req) { return net::ServerResponse::text(req.body); });
    router.get("/s", [](net::ServerRequest&) {
      return net::ServerResponse::sse([](net::EventChannel& ch, std::stop_token) { ch.send(net::sse_event("x")); });
    });
    r->router = std::make_shared<const net::Router>(std::move(router));
    r->stop_fd = -1;
    return r;
  }();
  return run;
}

// Serves `client_bytes` (the preface first) as one connection whose client then closes.
inline void serve(std::string_view client_bytes) {
  static net::detail::Loop loop;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  ::shutdown(sv[1], SHUT_WR);
  std::thread reader([fd = sv[1]] {
    char buf[16 * 1024];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  std::stop_source stop;
  net::detail::serve_h2(run_state(), loop, 1, sv[0], net::PeerAddress{}, stop.get_token(), client_bytes);
  ::shutdown(sv[0], SHUT_RDWR);
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace fuzz_h2
