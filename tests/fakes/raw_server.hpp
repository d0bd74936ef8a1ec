#pragma once
// A scriptable TCP server on 127.0.0.1 (port chosen by the system) for wire-level tests of HTTP
// clients. Each accepted connection runs the test's handler on a thread of its own; the handler
// reads the request and writes exactly the bytes it wants, with pauses, a clean close or a reset,
// and can wait to see the client close its side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakes {

struct RawRequest {
  std::string head;  // request line and header lines, CRLF-separated, without the blank line
  std::string body;  // Content-Length bytes after the head
  std::string method;
  std::string target;  // as written in the request line ("/path?q" or, to a proxy, the full URL)

  // Value of the first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class RawServer;

// One accepted connection, used by one handler thread.
class RawConnection {
 public:
  RawConnection(RawServer& server, int fd) : server_(server), fd_(fd) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Reads one request: head and, when it has a Content-Length, its body, first answering
  // "100 Continue" when the head asks for it ("expect: 100-continue"), as an HTTP/1.1 server that
  // reads the body does. nullopt when the peer closed or nothing complete arrived in time. The
  // server records each request read.
  std::optional<RawRequest> read_request(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads one request's head only (`body` empty), answering nothing: as a server that dies, or
  // refuses, before it reads the body. Not recorded.
  std::optional<RawRequest> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Writes all bytes; false when the peer is gone.
  bool write(std::string_view bytes);
  // Sleeps, but returns early when the server shuts down.
  void pause(std::chrono::milliseconds d);
  // Waits for the peer to close its side (recv gives 0 or an error), discarding what it sends
  // meanwhile. False when it did not within the time.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Orderly close (FIN).
  void close();
  // Abortive close: the peer gets a reset (RST).
  void reset();

 private:
  friend class RawServer;
  void shutdown_for_stop();

  RawServer& server_;
  std::mutex mu_;
  int fd_;
  std::string buffered_;  // bytes read past the last request
  // The head, and with `body` the body after it (answering an expected "100 Continue" first).
  std::optional<RawRequest> read(std::chrono::milliseconds timeout, bool body);
};

class RawServer {
 public:
  using Handler = std::function<void(RawConnection&)>;

  // Starts listening at once. The handler runs once per connection; the connection is closed
  // when the handler returns.
  explicit RawServer(Handler handler);
  // Stops accepting, wakes handlers that wait or pause, and joins them.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "/") const;
  // Every request read so far, in order.
  std::vector<RawRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Takes no more connections: a connect is refused from now on, as by a process that is gone.
  // Connections already open stay.
  void stop_listening();

  // A handler that reads one request, writes `bytes` and closes.
  static Handler reply(std::string bytes);

 private:
  friend class RawConnection;
  void accept_loop();
  void record(RawRequest r);
  bool stopping() const { return stopping_.load(); }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> deaf_{false};  // stop_listening() was called
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<RawRequest> requests_;
  std::vector<std::shared_ptr<RawConnection>> open_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace fakes
