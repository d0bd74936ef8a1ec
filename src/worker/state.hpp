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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/loopback_client.hpp"
#include "proc/process.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/once_cell.hpp"
#include "util/result.hpp"

namespace net {
class Server;
}

namespace worker {

using SteadyTime = std::chrono::steady_clock::time_point;

// One event on its way from the worker to its host, its payload as compact JSON text.
struct Event {
  std::string name;
  std::string payload;
};

// The largest body that the worker and its host take from each other when it carries their
// token: a chat request with the user's message and attachments as the window sends them
// (images of up to 20 MB each, a third more as data URLs, documents' text, in any number), and
// an event with such a picture or a session's messages. Without the token the server's 2 MiB
// stands, decided before a byte of the body is read.
inline constexpr size_t kTrustedBodyLimit = size_t{1} << 30;

// Events that queue up while a request is out go to the host together, in one request of at
// most about this many bytes (the sink reads those up to this size with a parser it keeps).
inline constexpr size_t kBatchBytes = 64u * 1024;

// The worker's events for its host, first in first out and unbounded. Each event is written
// out as the sink's message ({"name", "payload"}) when it is queued, straight into the body of
// the request that will carry it, so taking a batch off copies nothing. Any thread may send;
// one forwarder takes.
class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues one event whose payload is one JSON value as text; false once closed. Never waits.
  bool send(std::string_view name, std::string_view payload);
  bool send(const Event& ev) { return send(ev.name, ev.payload); }

  // Waits for events and moves the oldest into `body` as one message: "[m1,m2,...]" of about
  // kBatchBytes at most (an event larger than that goes alone), or "m1" alone. Returns how many
  // events it holds; 0 once the queue is closed and drained, or on stop. What `body` held
  // before is kept for reuse: hand back the body of the last batch.
  size_t take(std::string& body, std::stop_token stop = {});

  // The oldest event, if any, without waiting.
  std::optional<Event> try_recv();

  // After close(), send() fails and take() drains what is left.
  void close();
  bool closed() const;
  size_t size() const;

 private:
  struct Chunk {
    std::string text;            // "[m1,m2,...", the messages written out
    std::vector<uint32_t> ends;  // where each message ends in it
  };
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Chunk> chunks_;
  std::string spare_;  // a taken body's room, for the next chunk
  bool closed_ = false;
  bool waiting_ = false;  // the taker sleeps in take()
};

// The chat turns a worker runs now. The stamp is the start of the latest one.
struct TurnStamp {
  uint32_t running = 0;
  std::optional<SteadyTime> since;
};

// The environment variable by which the host hands its worker the run mark (proc/marked.hpp)
// of the worker's commands.
inline constexpr std::string_view kJobMarkEnv = "QAV_WORKER_JOB_MARK";

// The idle time that a ping reports when nothing can be measured.
inline constexpr uint64_t kIdleUnknown = UINT64_MAX;

// Why a worker did not start: the settings file of its host that it could not read, and why.
struct Refusal {
  std::string file;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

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
  std::atomic<uint32_t> turns_running{0};  // and its "turns_running"
  util::Guarded<std::optional<proc::Child>> child;
  util::Guarded<std::string> child_mark;  // the run mark of the child's commands
  // The shell jobs the child announced and has not ended, by job id: {"session_id", "command"}.
  util::Guarded<std::map<std::string, std::pair<std::optional<std::string>, std::string>>> child_jobs;
  util::OnceCell<std::string> event_sink_url;  // "http://127.0.0.1:{}/host-event"
  // The refusal of the last start's worker, when it gave one, and the last one reported: each
  // cause is reported once, not on every retry, until a worker starts.
  util::Guarded<std::optional<Refusal>> refusal;
  util::Guarded<std::optional<Refusal>> refusal_reported;
  // The host's token, made on first use and never changed.
  const std::string& token();
  // The host's event sink, alive for the life of the context.
  util::Guarded<std::shared_ptr<net::Server>> sink;
  // The host's client of the worker protocol: its kept-alive connections serve every call, so
  // that the calls of the desktop's routes reuse a connection rather than open one each.
  net::LoopbackClient link;
  // Posts to the routes that only read, by route: whether one is on its way, and the callers
  // that wait for the next (post_shared in worker/host).
  struct SharedPost {
    bool running = false;
    std::vector<std::function<void(const Result<nlohmann::json>&)>> next;
  };
  util::Guarded<std::map<std::string, SharedPost, std::less<>>> shared_posts;

  // ---- Worker ----
  util::Guarded<TurnStamp> turns;
  util::Guarded<std::optional<SteadyTime>> last_emit;  // the last event emitted for the host
  util::OnceCell<std::shared_ptr<EventQueue>> queue;   // installed by the worker server
  util::OnceCell<std::string> job_mark;  // the run mark the host gave this worker's commands

  // Tool calls running in this process: a call (a quiet command waited for, an approval asked)
  // is activity, however long it stays silent.
  std::atomic<uint32_t> tools_running{0};
  struct ToolCall {
    State* state;
    explicit ToolCall(State& s) : state(&s) { s.tools_running.fetch_add(1); }
    ~ToolCall() { state->tools_running.fetch_sub(1); }
    ToolCall(const ToolCall&) = delete;
    ToolCall& operator=(const ToolCall&) = delete;
  };

  // Marks a chat turn as started or ended.
  void turn_started(SteadyTime now);
  void turn_ended();
  bool turn_in_flight();
  uint32_t turns_in_flight();
  // Milliseconds since the later of the last event and the start of the latest running turn
  // (0 while a tool call runs); kIdleUnknown when there is neither.
  uint64_t idle_ms(SteadyTime now);

 private:
  util::OnceCell<std::string> token_;
};

}  // namespace worker
