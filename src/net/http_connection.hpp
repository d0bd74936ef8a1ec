#pragma once
// Internals of net::Server shared by the accept loop (http_server.cpp) and the connection loop
// (http_connection.cpp). Not for use outside src/net.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <map>
#include <stop_token>
#include <string>

#include "net/http_server.hpp"

namespace net::detail {

// One live connection as the slot bookkeeping sees it.
struct Slot {
  std::string ip;  // the peer address
  // Waiting for the first byte of a request, and since when (for choosing whom to close).
  bool idle = false;
  std::chrono::steady_clock::time_point idle_since{};
  // Told to close to make room; it no longer holds a slot.
  bool evicted = false;
};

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
  size_t active = 0;                       // connection threads alive
  size_t evicted = 0;                      // of them, told to close
  std::map<int, Slot> slots;               // by socket, so that stop() can shut them down
  std::map<std::string, size_t> per_peer;  // slots held per peer address

  ~RunState();

  // Takes a slot for a new connection (closing idle ones to make room, see http_server.hpp);
  // false when there is none, and the connection must be refused.
  bool admit(int fd, const std::string& ip);
  // Marks the connection idle (waiting for a request) or busy. Going busy fails when the
  // connection was closed to make room meanwhile; it must end then.
  bool set_idle(int fd, bool idle);
  // Gives the slot back and closes `fd`; the connection thread's last act.
  void release(int fd);
};

// Serves one accepted connection until it ends, then releases its slot (which closes `fd`).
// `fd` is non-blocking and already admitted.
void serve_connection(std::shared_ptr<RunState> run, int fd, PeerAddress peer);

}  // namespace net::detail
