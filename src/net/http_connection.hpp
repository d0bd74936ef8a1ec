#pragma once
// Internals of net::Server shared by the accept loop (http_server.cpp) and the connection loop
// (http_connection.cpp). Not for use outside src/net.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "net/http_server.hpp"

namespace net::detail {

// The state of one run of a server (start() to stop()), shared by the accept thread and every
// connection thread, so that a connection thread that outlives stop() still finds it.
struct RunState {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  // An eventfd that becomes readable (and stays so) when the server stops; every blocking wait
  // of a connection that should end on stop polls it.
  int stop_fd = -1;
  std::stop_source stop;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;   // connection threads alive
  std::set<int> fds;   // their sockets, so that stop() can shut them down after the grace period

  ~RunState();
};

// Serves one accepted connection until it ends, then closes `fd`, removes it from run->fds and
// decrements run->active (the last thing it does). `fd` is non-blocking.
void serve_connection(std::shared_ptr<RunState> run, int fd, PeerAddress peer);

}  // namespace net::detail
