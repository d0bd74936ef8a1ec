#pragma once
// Internals of net::Server shared by the accept loop and the loop threads (http_server.cpp) and
// the connection state machine (http_connection.cpp). Not for use outside src/net.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_server.hpp"

namespace util {
class Pool;
}

namespace net::detail {

using Clock = std::chrono::steady_clock;

// Where a connection stands, as the slot bookkeeping sees it.
enum class Phase : int {
  pending = 0,  // new and silent, or reading a request head
  idle = 1,     // kept alive, waiting for the first byte of its next request
  busy = 2,     // a request whose head is in: body, handler, answer or stream
  evicted = 3,  // told to close to make room; it no longer holds a slot
};

// Shared by a connection (which moves it along) and the slot table (which reads it to choose
// whom to close); atomics, so that neither takes the other's lock.
struct SlotState {
  std::atomic<int> phase{static_cast<int>(Phase::pending)};
  std::atomic<int64_t> since{0};     // steady-clock nanoseconds: start of the phase
  std::atomic<uint64_t> bytes{0};    // bytes of the request head read so far (pending)

  static int64_t now_ns() { return Clock::now().time_since_epoch().count(); }
  // Moves to `p` unless the connection was evicted; false then.
  bool move_to(Phase p, uint64_t head_bytes = 0, int64_t at = now_ns());
};

struct Slot {
  int fd = -1;
  std::string ip;
  bool capped = true;  // counts against the per-address cap (false for loopback peers)
  std::shared_ptr<SlotState> st;
  std::function<void()> on_stop;  // wakes the connection when the server stops
};

// A thread of a loop inside work that may block (a handler, a producer, an HTTP/2
// connection), as the watchdog sees it.
struct BusyMark {
  int tid = 0;
  int64_t since = 0;  // steady-clock nanoseconds
  // Set by the watchdog (under the loop's lock) when it first finds the loop held: the thread's
  // processor time then and when that was, to tell a long computation from a lost processor.
  int64_t cpu_at_look = -1;
  int64_t look_at = 0;
};

// A plain handler in progress, whose client may hang up meanwhile (which requests `stop`).
struct HangupMark {
  int fd = -1;
  // Outlives the mark: pointed at, not copied, as a copy takes and drops a reference to the
  // shared stop state at every request.
  const std::stop_source* stop = nullptr;
  int64_t since = 0;  // steady-clock nanoseconds
};

// One event loop: an io_context run by one thread, plus spare threads while every thread of
// it is held by a handler that blocks. Each loop accepts from the listening socket itself.
// Aligned to a cache line of its own: its lock and counters change at every request, on
// its own thread, and must not share a line with the next loop's.
struct alignas(64) Loop {
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // Its own descriptor of the server's listening socket (declared after io: it goes first), and
  // the pause after an accept failed for want of descriptors or memory. Used only by the chain
  // of accept steps on this loop, one step at a time.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::steady_timer> accept_pause;
  std::atomic<size_t> conns{0};     // connections it serves
  std::atomic<int> free{0};         // its threads not inside a handler
  std::atomic<uint64_t> steps{0};   // handler entries and exits, to tell an idle server
  // Guards the two lists below, which the loop's threads fill and the watchdog reads. The
  // entries live on the stacks of the threads that put them there.
  std::mutex mu;
  std::vector<BusyMark*> busy;
  std::vector<HangupMark*> hangups;
};

// The state of one run of a server (start() to stop()), shared by the loop threads, the
// watchdog and every connection, so that a thread that outlives stop() still finds it.
struct RunState : std::enable_shared_from_this<RunState> {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  // An eventfd that becomes readable (and stays so) when the server stops (wakes blocking
  // writes and the watchdog).
  int stop_fd = -1;
  std::stop_source stop;
  std::atomic<bool> stopping{false};

  std::vector<std::unique_ptr<Loop>> loops;

  // Threads for the producers of streamed bodies, so that a stream never holds a loop thread
  // while it waits for what it sends: made with the first stream, shrunk when idle.
  std::mutex producers_mu;
  std::unique_ptr<util::Pool> producers;
  // Jobs handed to those threads and not yet returned. A job's last step posts to its
  // connection's strand, and that call still uses the strand's service after the handler may
  // have run on the loop: the loops' io_contexts are let go only once this is back to 0.
  size_t producer_jobs = 0;
  std::condition_variable producers_cv;

  // Loop threads alive (main and spare).
  std::mutex threads_mu;
  std::condition_variable threads_cv;
  size_t threads = 0;

  // The watchdog that lends a loop a spare thread and stops handlers whose client hung up.
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  std::atomic<bool> wd_sleeping{false};
  bool wd_kick = false;
  bool wd_stop = false;

  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;   // connections open
  size_t evicted = 0;  // of them, told to close
  uint64_t next_id = 1;
  std::map<uint64_t, Slot> slots;          // by connection id
  std::map<std::string, size_t> per_peer;  // capped slots held per peer address

  ~RunState();

  // Takes a slot for a new connection (closing others to make room, see http_server.hpp); 0
  // when there is none and the connection must be refused, else the connection's id.
  uint64_t admit(int fd, const std::string& ip, std::shared_ptr<SlotState> st);
  // Sets what wakes the connection when the server stops.
  void set_on_stop(uint64_t id, std::function<void()> fn);
  // Gives the slot back; the caller closes the socket afterwards.
  void release(uint64_t id);

  // A thread of `loop` enters or leaves work that may block (a handler, a producer); a plain
  // handler's hang-up watch (`hangup`) comes and goes under the same take of the loop's lock.
  void enter_busy(Loop& loop, BusyMark& mark, HangupMark* hangup = nullptr);
  void leave_busy(Loop& loop, BusyMark& mark, HangupMark* hangup = nullptr);
  // A plain handler starts or ends: while it runs, its client hanging up requests its stop.
  void watch_hangup(Loop& loop, HangupMark& mark);
  void unwatch_hangup(Loop& loop, HangupMark& mark);
  // Runs `job` (a stream's producer) on a thread of its own, beside the loops; on `loop` itself,
  // as a handler that may block, only when no thread can be started.
  void beside(Loop& loop, std::move_only_function<void()> job);
  // An answer that a handler sends later (ServerResponse::later) is expected, or has been
  // posted to its connection's strand: counted with the producers' jobs, since the post uses the
  // strand's service.
  void reply_expected();
  void reply_posted();
  // Waits on `loop` for connections to the listening socket, then accepts them (accept_ready):
  // every loop waits, the first that runs takes the connection and hands it to the loop that
  // place() picks among those with a free thread.
  void watch_listener(Loop& loop);
  void accept_ready(Loop& loop);
  Loop& place(Loop& here);
  // Runs `loop` on the calling thread; a spare returns once the loop has a free thread again.
  void run_loop(Loop& loop, bool spare);
  void spawn_spare(Loop& loop);
  // Every few milliseconds while handlers run: lends a spare thread to a loop whose threads are
  // all held (blocked for a while, or busy for long), and stops the handlers of clients that
  // hung up. Sleeps while the server is idle; the next handler wakes it.
  void watchdog();
};

// Marks the calling loop thread busy for its lifetime.
class BusyScope {
 public:
  BusyScope(RunState& run, Loop& loop) : run_(run), loop_(loop) { run_.enter_busy(loop_, mark_); }
  ~BusyScope() { run_.leave_busy(loop_, mark_); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  RunState& run_;
  Loop& loop_;
  BusyMark mark_;
};

// Watches the connection for its client hanging up while a handler runs.
class HangupWatch {
 public:
  HangupWatch(RunState& run, Loop& loop, int fd, std::stop_source stop)
      : run_(run), loop_(loop), stop_(std::move(stop)), mark_{.fd = fd, .stop = &stop_, .since = 0} {
    run_.watch_hangup(loop_, mark_);
  }
  ~HangupWatch() { run_.unwatch_hangup(loop_, mark_); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  RunState& run_;
  Loop& loop_;
  std::stop_source stop_;
  HangupMark mark_;
};

// A plain handler on a loop thread: the thread is marked busy and the connection watched for its
// client hanging up (BusyScope and HangupWatch in one, one take of the loop's lock each way).
class HandlerScope {
 public:
  // `stop` outlives the scope.
  HandlerScope(RunState& run, Loop& loop, int fd, const std::stop_source& stop)
      : run_(run), loop_(loop), hangup_{.fd = fd, .stop = &stop, .since = 0} {
    run_.enter_busy(loop_, busy_, &hangup_);
  }
  ~HandlerScope() { run_.leave_busy(loop_, busy_, &hangup_); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  RunState& run_;
  Loop& loop_;
  BusyMark busy_;
  HangupMark hangup_;
};

// What the server puts in a response head beside the handler's fields.
struct HeadSpec {
  int status = 200;     // out of 100..999: 500
  unsigned version = 11;
  bool keep_alive = true;
  // Written as "Content-Length"; the handler's own fields of that name are dropped unless
  // keep_length (the answer to HEAD, which states the length of the body it leaves out).
  std::optional<size_t> content_length;
  bool keep_length = false;
  bool streamed = false;  // a streamed body: no content-length at all
  bool chunked = false;
  bool sse = false;       // event-stream content type and no-cache unless the handler set them
};

// The bytes of a response head: the status line, the handler's fields in their order (those
// with a line break dropped and logged under `log_name`, "connection" and "transfer-encoding"
// always left to the server), then the server's own fields. format_head_into appends them to
// `out` (a connection's buffer, whose room is kept from answer to answer).
std::string format_head(const HeadSpec& spec, const Headers& headers, std::string_view log_name);
void format_head_into(std::string& out, const HeadSpec& spec, const Headers& headers, std::string_view log_name);

// Serves an HTTP/2 connection with prior knowledge (h2c.cpp) on the calling thread until it
// ends: the client closes it, it idles past ServerOptions::idle_timeout, or the server stops
// (GOAWAY; streams in progress end, their producers told to stop). `received` holds the bytes
// read so far, the client preface first. Blocks; the caller marks its loop thread busy. The
// connection moves `slot` between busy (a stream open) and idle (none), and ends once the slot
// table closed it to make room; without a slot nothing is marked.
void serve_h2(const std::shared_ptr<RunState>& run, Loop& loop, uint64_t id, int fd, const PeerAddress& peer,
              std::stop_token stop, std::string_view received, std::shared_ptr<SlotState> slot = nullptr);

// Serves one accepted and admitted connection on `loop` until it ends, then releases its slot
// and closes `fd` (non-blocking).
void start_connection(const std::shared_ptr<RunState>& run, Loop& loop, uint64_t id, int fd,
                      PeerAddress peer, std::shared_ptr<SlotState> st);

}  // namespace net::detail
