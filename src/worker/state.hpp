#pragma once
// What a process keeps of the worker, on its context (Ctx::worker). The main process (the host)
// keeps its view of the worker it supervises: the child, the start failures in a row, whether
// the worker reported a turn in flight, the token and the event sink. A worker process keeps
// the stamps its ping reports and the queue of events for its host. Whether the worker is up and
// its port are Ctx::worker_active and Ctx::worker_port.
//
// Every member may be read and written from any thread; each lock is held for one read or one
// assignment (or the kill and reap of the child) and never together with another lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proc/process.hpp"
#include "util/channel.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/once_cell.hpp"

namespace net {
class Server;
}

namespace worker {

using SteadyTime = std::chrono::steady_clock::time_point;

// One event on its way from the worker to its host, its payload written out once as compact
// JSON text when it is queued.
struct Event {
  std::string name;
  std::string payload;
};
using EventQueue = util::Channel<Event>;

// The chat turns a worker runs now. The stamp is the start of the latest one.
struct TurnStamp {
  uint32_t running = 0;
  std::optional<SteadyTime> since;
};

// The idle time that a ping reports when nothing can be measured.
inline constexpr uint64_t kIdleUnknown = UINT64_MAX;

// A fresh token: 32 random bytes, each in lower-case hex without a leading zero (32 to 64
// characters of 0-9 and a-f).
std::string new_token();

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // ---- Host ----
  std::atomic<uint32_t> fails{0};  // failed starts in a row
  std::atomic<bool> busy{false};   // the worker's "turn_in_flight" at its last good ping
  util::Guarded<std::optional<proc::Child>> child;
  util::OnceCell<std::string> event_sink_url;  // "http://127.0.0.1:{}/host-event"
  // The host's token, made on first use and never changed.
  const std::string& token();
  // The host's event sink, alive for the life of the context.
  util::Guarded<std::shared_ptr<net::Server>> sink;

  // ---- Worker ----
  util::Guarded<TurnStamp> turns;
  util::Guarded<std::optional<SteadyTime>> last_emit;  // the last event emitted for the host
  util::OnceCell<std::shared_ptr<EventQueue>> queue;   // installed by the worker server

  // Marks a chat turn as started or ended.
  void turn_started(SteadyTime now);
  void turn_ended();
  bool turn_in_flight();
  // Milliseconds since the later of the last event and the start of the latest running turn;
  // kIdleUnknown when there is neither.
  uint64_t idle_ms(SteadyTime now);

 private:
  util::OnceCell<std::string> token_;
};

}  // namespace worker
