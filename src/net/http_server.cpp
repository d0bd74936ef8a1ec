#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "crash/crash.hpp"
#include "net/http_connection.hpp"
#include "proc/stat.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

PeerAddress peer_of(const sockaddr_storage& ss) {
  PeerAddress p;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    p.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    p.port = ntohs(a->sin6_port);
  }
  p.ip = buf;
  return p;
}

// Answers a connection over the limit without reading its request, then closes it.
void refuse_busy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "content-type: text/plain; charset=utf-8\r\n"
      "content-length: 21\r\n"
      "retry-after: 1\r\n"
      "connection: close\r\n"
      "\r\n"
      "too many connections\n";
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

// ---- Slots -----------------------------------------------------------------------------------

namespace detail {

bool SlotState::move_to(Phase p, uint64_t head_bytes, int64_t at) {
  int cur = phase.load();
  while (cur != static_cast<int>(Phase::evicted)) {
    if (phase.compare_exchange_weak(cur, static_cast<int>(p))) {
      since.store(at, std::memory_order_relaxed);
      bytes.store(head_bytes, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

namespace {

bool is_loopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

// A pending connection younger than this is not judged on its progress yet.
constexpr std::chrono::milliseconds kPendingGrace{250};

enum class Pass { slow, any };

// The connection to close for a newcomer, of peer `ip` or, with nullptr, of all: the pending
// one whose head came in slowest (bytes per second since it began), else the idle one that
// waited longest, else a pending one younger than the grace (again the slowest). With
// Pass::slow only the first kind is taken. Connections in `skip` are passed over.
std::map<uint64_t, Slot>::iterator choose_victim(RunState& s, const std::string* ip, Pass pass,
                                                 const std::vector<uint64_t>& skip) {
  const int64_t now = SlotState::now_ns();
  const int64_t grace = std::chrono::nanoseconds(kPendingGrace).count();
  auto slow = s.slots.end(), idle = s.slots.end(), young = s.slots.end();
  double slow_rate = 0, young_rate = 0;
  int64_t idle_since = 0;
  for (auto it = s.slots.begin(); it != s.slots.end(); ++it) {
    const Slot& slot = it->second;
    if (ip != nullptr && slot.ip != *ip) continue;
    if (!skip.empty() && std::find(skip.begin(), skip.end(), it->first) != skip.end()) continue;
    const auto phase = static_cast<Phase>(slot.st->phase.load(std::memory_order_relaxed));
    const int64_t since = slot.st->since.load(std::memory_order_relaxed);
    if (phase == Phase::idle) {
      if (idle == s.slots.end() || since < idle_since) idle = it, idle_since = since;
    } else if (phase == Phase::pending) {
      const int64_t age = now - since;
      const double rate = static_cast<double>(slot.st->bytes.load(std::memory_order_relaxed) + 1) /
                          static_cast<double>(std::max(age, grace));
      if (age >= grace) {
        if (slow == s.slots.end() || rate < slow_rate) slow = it, slow_rate = rate;
      } else if (young == s.slots.end() || rate < young_rate) {
        young = it, young_rate = rate;
      }
    }
  }
  if (slow != s.slots.end() || pass == Pass::slow) return slow;
  return idle != s.slots.end() ? idle : young;
}

// Frees the connection's slot now and wakes it (a shut-down socket reads as closed), so that
// it ends. It stays counted in `active` until it has. False when it went busy meanwhile.
bool evict(RunState& s, std::map<uint64_t, Slot>::iterator it) {
  Slot& slot = it->second;
  if (!slot.st->move_to(Phase::evicted)) return false;
  ++s.evicted;
  if (slot.capped) {
    if (auto p = s.per_peer.find(slot.ip); p != s.per_peer.end() && --p->second == 0) s.per_peer.erase(p);
  }
  ::shutdown(slot.fd, SHUT_RDWR);
  return true;
}

// Whether bytes the client sent wait unread in the socket.
bool has_unread_input(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Closes the best victim; false when there is none. A connection whose input waits unread is
// not slow or idle: its loop is behind (a busy machine), and a client that sent its whole request
// at once would otherwise count as the slowest of all. Such ones are passed over while others
// remain.
bool make_room(RunState& s, const std::string* ip, Pass pass) {
  constexpr size_t kMaxPassedOver = 16;
  std::vector<uint64_t> waiting;
  for (;;) {
    auto victim = choose_victim(s, ip, pass, waiting);
    if (victim == s.slots.end()) {
      // Room that is only wanted (the reserve), not needed, is not made at their cost.
      if (waiting.empty() || pass == Pass::slow) return false;
      victim = s.slots.find(waiting.front());
      waiting.erase(waiting.begin());
      if (victim == s.slots.end()) continue;
    } else if (waiting.size() < kMaxPassedOver && has_unread_input(victim->second.fd)) {
      waiting.push_back(victim->first);
      continue;
    }
    if (evict(s, victim)) return true;
    // It went busy between the choice and the eviction: choose again.
  }
}

}  // namespace

RunState::~RunState() {
  if (stop_fd >= 0) ::close(stop_fd);
}

void RunState::beside(Loop& loop, std::move_only_function<void()> job) {
  try {
    util::Pool* pool = nullptr;
    {
      std::lock_guard lock(producers_mu);
      if (!producers) {
        // One thread per stream at most (a connection has one at a time), a few over for those
        // whose connection has gone while their producer still ends.
        producers = std::make_unique<util::Pool>(1, options.name + "-stream", options.max_connections + 8,
                                                 std::chrono::seconds(10));
      }
      pool = producers.get();
      ++producer_jobs;
    }
    pool->post([run = shared_from_this(), job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what it holds goes before the count does
      std::lock_guard lock(run->producers_mu);
      if (--run->producer_jobs == 0) run->producers_cv.notify_all();
    });
    return;
  } catch (const std::system_error& e) {
    util::log("{}: cannot start a stream's thread, it runs on the loop: {}", options.name, e.what());
  }
  asio::post(*loop.io, [this, &loop, job = std::move(job)]() mutable {
    BusyScope busy(*this, loop);
    job();
  });
}

void RunState::reply_expected() {
  std::lock_guard lock(producers_mu);
  ++producer_jobs;
}

void RunState::reply_posted() {
  std::lock_guard lock(producers_mu);
  if (--producer_jobs == 0) producers_cv.notify_all();
}

uint64_t RunState::admit(int fd, const std::string& ip, std::shared_ptr<SlotState> st) {
  std::lock_guard lock(mu);
  const bool capped = !(options.loopback_exempt && is_loopback(ip));
  if (capped && options.max_per_peer > 0) {
    auto p = per_peer.find(ip);
    if (p != per_peer.end() && p->second >= options.max_per_peer && !make_room(*this, &ip, Pass::any)) return 0;
  }
  const size_t held = active - evicted;
  if (held >= options.max_connections) {
    if (!make_room(*this, nullptr, Pass::any)) return 0;
  } else if (const size_t reserve = std::min(options.reserved_slots, options.max_connections / 8);
             reserve > 0 && held >= options.max_connections - reserve) {
    // The last few slots are kept for new clients: a head that trickles in gives way first.
    (void)make_room(*this, nullptr, Pass::slow);
  }
  const uint64_t id = next_id++;
  st->since.store(SlotState::now_ns());
  slots[id] = Slot{.fd = fd, .ip = ip, .capped = capped, .st = std::move(st), .on_stop = {}};
  if (capped) ++per_peer[ip];
  ++active;
  return id;
}

void RunState::set_on_stop(uint64_t id, std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (auto it = slots.find(id); it != slots.end()) it->second.on_stop = std::move(fn);
}

void RunState::release(uint64_t id) {
  {
    std::lock_guard lock(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return;
    if (static_cast<Phase>(it->second.st->phase.load()) == Phase::evicted) {
      --evicted;
    } else if (it->second.capped) {
      if (auto p = per_peer.find(it->second.ip); p != per_peer.end() && --p->second == 0) per_peer.erase(p);
    }
    slots.erase(it);
    --active;
  }
  cv.notify_all();
}

// ---- Loops -------------------------------------------------------------------------------------

namespace {

// The calling thread's id, for the watchdog's look at its state.
int this_tid() {
  thread_local const int tid = static_cast<int>(::gettid());
  return tid;
}

thread_local int tl_loop = -1;

template <class T>
void erase_mark(std::vector<T*>& marks, T* mark) {
  for (auto& m : marks) {
    if (m == mark) {
      m = marks.back();
      marks.pop_back();
      return;
    }
  }
}

// Whether the thread is waiting (for a lock, a socket, a timer, the disk) rather than running
// or ready to run: a loop thread held that way for a while gets the loop a spare, while one that
// merely lost its processor to other work does not.
bool thread_waits(int tid) {
  const auto st = proc::read_stat(tid);
  return st && st->state != 'R';
}

// The processor time the thread has had, in nanoseconds; -1 when unknown.
int64_t thread_cpu_ns(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* end = nullptr;
  const long long v = std::strtoll(buf, &end, 10);
  return end == buf ? -1 : static_cast<int64_t>(v);
}

}  // namespace

void RunState::enter_busy(Loop& loop, BusyMark& mark, HangupMark* hangup) {
  mark.tid = this_tid();
  mark.since = SlotState::now_ns();
  if (hangup) hangup->since = mark.since;
  {
    std::lock_guard lock(loop.mu);
    loop.busy.push_back(&mark);
    if (hangup) loop.hangups.push_back(hangup);
  }
  loop.free.fetch_sub(1);
  // Pairs with the watchdog's look before it sleeps: one of the two sees the other.
  loop.steps.fetch_add(1);
  if (wd_sleeping.load()) {
    std::lock_guard lock(wd_mu);
    wd_kick = true;
    wd_cv.notify_all();
  }
}

void RunState::leave_busy(Loop& loop, BusyMark& mark, HangupMark* hangup) {
  {
    std::lock_guard lock(loop.mu);
    erase_mark(loop.busy, &mark);
    if (hangup) erase_mark(loop.hangups, hangup);
  }
  loop.steps.fetch_add(1, std::memory_order_relaxed);
  loop.free.fetch_add(1);
}

void RunState::watch_hangup(Loop& loop, HangupMark& mark) {
  mark.since = SlotState::now_ns();
  std::lock_guard lock(loop.mu);
  loop.hangups.push_back(&mark);
}

void RunState::unwatch_hangup(Loop& loop, HangupMark& mark) {
  std::lock_guard lock(loop.mu);
  erase_mark(loop.hangups, &mark);
}

void RunState::run_loop(Loop& loop, bool spare) {
  for (size_t i = 0; i < loops.size(); ++i) {
    if (loops[i].get() == &loop) tl_loop = static_cast<int>(i);
  }
  for (;;) {
    try {
      if (!spare) {
        loop.io->run();
        break;
      }
      loop.io->run_one_for(std::chrono::seconds(1));
      if (loop.io->stopped()) break;
      // Retire once another thread of the loop is free.
      int f = loop.free.load();
      bool retired = false;
      while (f > 1) {
        if (loop.free.compare_exchange_weak(f, f - 1)) {
          retired = true;
          break;
        }
      }
      if (retired) break;
    } catch (const std::exception& e) {
      util::log("{}: a loop handler failed: {}", options.name, e.what());
    } catch (...) {
      util::log("{}: a loop handler failed: unknown exception", options.name);
    }
  }
  if (!spare) loop.free.fetch_sub(1);
  {
    std::lock_guard lock(threads_mu);
    --threads;
  }
  threads_cv.notify_all();
}

void RunState::spawn_spare(Loop& loop) {
  {
    std::lock_guard lock(threads_mu);
    ++threads;
  }
  loop.free.fetch_add(1);
  try {
    std::thread([self = shared_from_this(), &loop] {
      util::set_thread_name(self->options.name + "-loop");
      crash::prepare_thread();
      self->run_loop(loop, true);
    }).detach();
  } catch (const std::system_error& e) {
    util::log("{}: cannot start a spare loop thread: {}", options.name, e.what());
    loop.free.fetch_sub(1);
    std::lock_guard lock(threads_mu);
    --threads;
  }
}

void RunState::watch_listener(Loop& loop) {
  // The handlers hold no share of this state: they run only on the loop's threads, which do.
  loop.acceptor->async_wait(tcp::acceptor::wait_read, [this, &loop](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    accept_ready(loop);
  });
}

Loop& RunState::place(Loop& here) {
  // While the server is lightly used, newcomers share the loops already awake: each loop takes
  // up to kShare connections before another is woken for them. A loop with more clients finds
  // more of them ready at each wake-up, so the server sleeps and wakes far less per request
  // (measured with 16 busy clients on 4 loops sharing 4 cores with them: a tenth of the context
  // switches a request, 5-20% more answers). Past that, or when such a loop has every thread inside a
  // handler, the connection goes to the loop with the fewest, as long as it serves at least two
  // fewer than this one.
  constexpr size_t kShare = 8;
  Loop* fill = nullptr;
  size_t fill_n = 0;
  for (auto& l : loops) {
    if (l->free.load(std::memory_order_relaxed) <= 0) continue;
    const size_t n = l->conns.load(std::memory_order_relaxed);
    if (n < kShare && (!fill || n > fill_n)) fill = l.get(), fill_n = n;
  }
  if (fill) return *fill;
  Loop* best = &here;
  size_t best_n = here.conns.load(std::memory_order_relaxed);
  for (auto& l : loops) {
    if (l.get() == &here || l->free.load(std::memory_order_relaxed) <= 0) continue;
    const size_t n = l->conns.load(std::memory_order_relaxed);
    if (n + 1 < best_n) best = l.get(), best_n = n;
  }
  return *best;
}

void RunState::accept_ready(Loop& loop) {
  // Accepts a few at a time, so that a flood of new connections does not hold up this loop's
  // others; every loop that waits gets its turn at the listening socket.
  constexpr int kBatch = 16;
  const int listen_fd = loop.acceptor->native_handle();
  for (int i = 0; i < kBatch; ++i) {
    if (stopping.load()) {
      boost::system::error_code ignored;
      loop.acceptor->close(ignored);
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Another loop took it, or none is left: wait for the next one.
      if (err == EAGAIN || err == EWOULDBLOCK) return watch_listener(loop);
      if (stopping.load()) continue;  // closes above
      util::log("{}: accept failed: {}", options.name, std::strerror(err));
      // Out of descriptors or memory: the connection stays queued; try again in a moment.
      loop.accept_pause->expires_after(std::chrono::milliseconds(50));
      loop.accept_pause->async_wait([this, &loop](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) accept_ready(loop);
      });
      return;
    }
    PeerAddress peer = peer_of(ss);
    auto st = std::make_shared<SlotState>();
    const uint64_t id = admit(fd, peer.ip, st);
    if (id == 0) {
      refuse_busy(fd);
      continue;
    }
    start_connection(shared_from_this(), place(loop), id, fd, std::move(peer), std::move(st));
  }
  asio::post(*loop.io, [this, &loop] { accept_ready(loop); });
}

void RunState::watchdog() {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // While some loop has every thread held: a look every 5 ms.
  constexpr auto kShortTick = milliseconds(5);
  // While handlers or streams run and every loop has a free thread: a look every 100 ms (the
  // sockets of handlers are polled meanwhile, so a hang-up is seen at once).
  constexpr auto kBusyTick = milliseconds(100);
  // Without a handler: a few looks, then sleep until the next handler begins.
  constexpr auto kIdleTick = milliseconds(25);
  constexpr int kQuietLooks = 8;
  // A loop whose threads are all held this long, one of them waiting, gets a spare; when all of
  // them are running or ready to run, only after kHeldLong, and only if each has had the
  // processor for at least a 1/kRanShare of the time since the watchdog first saw it held (a
  // long computation, not a thread that merely lost its processor on a busy machine).
  constexpr int64_t kHeldWaiting = nanoseconds(milliseconds(10)).count();
  constexpr int64_t kHeldLong = nanoseconds(milliseconds(100)).count();
  constexpr int64_t kRanShare = 8;
  // Most handlers end before their client could be seen hanging up: they are not polled.
  constexpr int64_t kHangupGrace = nanoseconds(milliseconds(50)).count();

  std::vector<uint64_t> last(loops.size(), 0);
  std::vector<int> tids;
  std::vector<pollfd> fds;
  std::vector<std::stop_source> stops;
  int quiet = 0;
  std::unique_lock lock(wd_mu);
  while (!wd_stop) {
    lock.unlock();
    bool active = false;
    bool held = false;  // some loop has no free thread
    int64_t next_grace = std::numeric_limits<int64_t>::max();
    fds.clear();
    stops.clear();
    for (size_t i = 0; i < loops.size(); ++i) {
      Loop& loop = *loops[i];
      const uint64_t steps = loop.steps.load();
      if (steps != last[i]) active = true;
      last[i] = steps;
      const int64_t now = SlotState::now_ns();
      int64_t youngest = 0;
      tids.clear();
      bool computing = false;  // every thread of the loop has run for a good part of the time held
      {
        std::lock_guard llock(loop.mu);
        if (!loop.busy.empty() || !loop.hangups.empty()) active = true;
        for (const BusyMark* m : loop.busy) {
          youngest = std::max(youngest, m->since);
          tids.push_back(m->tid);
        }
        if (!tids.empty() && loop.free.load() <= 0 && now - youngest >= kHeldWaiting) {
          // Held a while: note each thread's processor time at the first look, so that a later
          // one can tell work that runs (a long computation) from a thread that waits for a
          // processor on a busy machine, which a spare would only crowd further.
          computing = true;
          for (BusyMark* m : loop.busy) {
            const int64_t cpu = thread_cpu_ns(m->tid);
            if (m->cpu_at_look < 0) {
              m->cpu_at_look = cpu;
              m->look_at = now;
              computing = false;
            } else if (cpu < 0 || (cpu - m->cpu_at_look) * kRanShare < now - m->look_at) {
              computing = false;
            }
          }
        }
        for (const HangupMark* m : loop.hangups) {
          if (now - m->since < kHangupGrace) {
            next_grace = std::min(next_grace, m->since + kHangupGrace - now);
            continue;
          }
          fds.push_back({m->fd, static_cast<short>(POLLRDHUP), 0});
          stops.push_back(*m->stop);
        }
      }
      if (tids.empty() || loop.free.load() > 0) continue;
      held = true;
      if (now - youngest < kHeldWaiting) continue;
      bool spare = now - youngest >= kHeldLong && computing;
      for (size_t t = 0; !spare && t < tids.size(); ++t) spare = thread_waits(tids[t]);
      if (spare) spawn_spare(loop);
    }
    quiet = active ? 0 : quiet + 1;
    if (quiet >= kQuietLooks) {
      lock.lock();
      wd_sleeping.store(true);
      // A handler may have begun between the look above and the flag: look again.
      bool busy_now = false;
      for (size_t i = 0; i < loops.size(); ++i) busy_now = busy_now || loops[i]->steps.load() != last[i];
      if (!busy_now) wd_cv.wait(lock, [&] { return wd_stop || wd_kick; });
      wd_kick = false;
      wd_sleeping.store(false);
      quiet = 0;
      continue;
    }
    auto wait = held ? kShortTick : active ? kBusyTick : kIdleTick;
    wait = std::min<milliseconds>(wait, std::chrono::ceil<milliseconds>(nanoseconds(next_grace)));
    if (!fds.empty()) {
      // Sleeps in the poll: a client that hangs up meanwhile wakes it. A handler that ended
      // meanwhile may have let its descriptor go to another connection; a stop requested then
      // reaches only a connection that is done with that handler, or a kept-alive one whose
      // client hung up, which ends as it should.
      const bool stop_open = !stopping.load();
      if (stop_open) fds.push_back({stop_fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
        const size_t n = stops.size();
        for (size_t i = 0; i < n; ++i) {
          if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) stops[i].request_stop();
        }
      }
      stops.clear();
      lock.lock();
      continue;
    }
    lock.lock();
    wd_cv.wait_for(lock, wait, [&] { return wd_stop; });
  }
}

}  // namespace detail

int this_loop() { return detail::tl_loop; }

struct Server::Impl {
  ServerOptions options;
  Router router;

  mutable std::mutex mu;  // guards the members below (start/stop/accessors)
  std::shared_ptr<detail::RunState> run;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;  // owns the listening socket; the loops accept
  std::thread watchdog_thread;
  uint16_t bound_port = 0;
  std::string bound_host;

  // Ends the loops, the watchdog and the producer pool of a run whose connections are gone (or
  // given up on).
  void shut_down(const std::shared_ptr<detail::RunState>& state) {
    for (auto& loop : state->loops) {
      loop->work.reset();
      loop->io->stop();
    }
    {
      std::lock_guard lock(state->wd_mu);
      state->wd_stop = true;
    }
    state->wd_cv.notify_all();
    if (watchdog_thread.joinable()) watchdog_thread.join();
    std::unique_lock tlock(state->threads_mu);
    if (state->threads_cv.wait_for(tlock, std::chrono::milliseconds(500), [&] { return state->threads == 0; })) {
      tlock.unlock();
      bool none_open = false;
      {
        std::lock_guard slock(state->mu);
        none_open = state->active == 0;
      }
      // With no connection open every producer has returned; their threads may still be inside
      // the post of their end (a moment).
      if (none_open) {
        std::unique_lock plock(state->producers_mu);
        none_open = state->producers_cv.wait_for(plock, std::chrono::milliseconds(500),
                                                 [&] { return state->producer_jobs == 0; });
      }
      // No thread runs a loop any more: dropping the io_contexts drops the handlers that still
      // hold connections (and through them this state). Their descriptors of the listening
      // socket go first, while their io_context lives.
      if (none_open) {
        for (auto& loop : state->loops) {
          loop->accept_pause.reset();
          loop->acceptor.reset();
          loop->io.reset();
        }
      }
    } else {
      util::log("{}: stopped with {} loop thread(s) still inside a handler", state->options.name, state->threads);
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Server::Server(Router router, ServerOptions options) : Server(std::move(options)) {
  impl_->router = std::move(router);
}

Server::~Server() { stop(); }

Router& Server::router() { return impl_->router; }

const ServerOptions& Server::options() const { return impl_->options; }

Result<uint16_t> Server::start(std::string_view host_in, uint16_t port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->run) return fail("{}: already running on port {}", impl_->options.name, impl_->bound_port);

  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";

  // The candidates: the literal address, or every address the name resolves to.
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    candidates.emplace_back(addr, port);
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
    if (candidates.empty()) return fail("no address found for {}", host);
  }

  // The first candidate that binds is used; when none does, the last error counts.
  std::unique_ptr<tcp::acceptor> acceptor;
  for (const auto& endpoint : candidates) {
    auto a = std::make_unique<tcp::acceptor>(impl_->io);
    ec = {};
    // Opened close-on-exec: no program this process starts (a browser helper, a tool) may hold
    // the listening socket.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    a->assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind(endpoint, ec);
    if (!ec) a->listen(impl_->options.backlog, ec);
    if (!ec) a->native_non_blocking(true, ec);
    if (!ec) {
      acceptor = std::move(a);
      break;
    }
  }
  if (!acceptor) return fail(ec.message());
  auto local = acceptor->local_endpoint(ec);
  if (ec) return fail(ec.message());

  auto state = std::make_shared<detail::RunState>();
  state->options = impl_->options;
  state->router = std::make_shared<const Router>(impl_->router);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return fail("cannot create an eventfd: {}", std::strerror(errno));

  size_t nloops = state->options.loop_threads;
  if (nloops == 0) nloops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t i = 0; i < nloops; ++i) {
    auto loop = std::make_unique<detail::Loop>();
    loop->io = std::make_unique<asio::io_context>();
    loop->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        loop->io->get_executor());
    state->loops.push_back(std::move(loop));
  }

  // Each loop accepts through a descriptor of its own (a duplicate: the same listening socket,
  // no second one on the port). Closing one leaves the others open.
  const int listen_fd = acceptor->native_handle();
  for (auto& loop : state->loops) {
    const int dup = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      const std::string err = std::strerror(errno);
      impl_->shut_down(state);
      return fail("cannot watch the listening socket: {}", err);
    }
    loop->acceptor = std::make_unique<tcp::acceptor>(*loop->io);
    loop->accept_pause = std::make_unique<asio::steady_timer>(*loop->io);
    loop->acceptor->assign(local.protocol(), dup, ec);
    if (ec) {
      ::close(dup);
      impl_->shut_down(state);
      return fail("cannot watch the listening socket: {}", ec.message());
    }
  }
  try {
    for (auto& loop : state->loops) {
      {
        std::lock_guard tlock(state->threads_mu);
        ++state->threads;
      }
      loop->free.fetch_add(1);
      std::thread([state, l = loop.get()] {
        util::set_thread_name(state->options.name + "-loop");
        crash::prepare_thread();
        state->run_loop(*l, false);
      }).detach();
    }
    impl_->watchdog_thread = std::thread([state] {
      util::set_thread_name(state->options.name + "-watch");
      state->watchdog();
    });
  } catch (const std::system_error& e) {
    impl_->shut_down(state);
    return fail("cannot start the server's threads: {}", e.what());
  }
  for (auto& loop : state->loops) {
    asio::post(*loop->io, [s = state.get(), l = loop.get()] { s->watch_listener(*l); });
  }
  impl_->acceptor = std::move(acceptor);
  impl_->run = std::move(state);
  impl_->bound_port = local.port();
  impl_->bound_host = local.address().to_string();
  return impl_->bound_port;
}

void Server::stop() {
  std::unique_lock lock(impl_->mu);
  auto state = std::move(impl_->run);
  if (!state) return;
  state->stopping.store(true);
  uint64_t one = 1;
  (void)!::write(state->stop_fd, &one, sizeof one);
  boost::system::error_code ec;
  if (impl_->acceptor) {
    // Ends listening at once for every descriptor of the socket (a new client is refused), and
    // wakes the loops that wait on it, which close theirs.
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    impl_->acceptor->close(ec);
  }
  impl_->acceptor.reset();
  impl_->bound_port = 0;
  impl_->bound_host.clear();
  lock.unlock();

  // Wakes every connection: waiting ones close, streams end, handlers see req.stop.
  state->stop.request_stop();
  {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard slock(state->mu);
      for (const auto& [id, slot] : state->slots) {
        if (slot.on_stop) wake.push_back(slot.on_stop);
      }
    }
    for (auto& fn : wake) fn();
  }
  {
    std::unique_lock slock(state->mu);
    if (!state->cv.wait_for(slock, state->options.stop_grace, [&] { return state->active == 0; })) {
      // Past the grace period: cut the remaining connections off.
      for (const auto& [id, slot] : state->slots) ::shutdown(slot.fd, SHUT_RDWR);
      if (!state->cv.wait_for(slock, std::chrono::milliseconds(250), [&] { return state->active == 0; })) {
        util::log("{}: stopped with {} connection(s) still open", state->options.name, state->active);
      }
    }
  }
  impl_->shut_down(state);
}

bool Server::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->run != nullptr;
}

uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

std::string Server::host() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_host;
}

std::string Server::base_url() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->run) return {};
  if (impl_->bound_host.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", impl_->bound_host, impl_->bound_port);
  }
  return fmt::format("http://{}:{}", impl_->bound_host, impl_->bound_port);
}

size_t Server::active_connections() const {
  std::shared_ptr<detail::RunState> state;
  {
    std::lock_guard lock(impl_->mu);
    state = impl_->run;
  }
  if (!state) return 0;
  std::lock_guard lock(state->mu);
  return state->active;
}

size_t Server::loop_threads() const {
  std::shared_ptr<detail::RunState> state;
  {
    std::lock_guard lock(impl_->mu);
    state = impl_->run;
  }
  if (!state) return 0;
  std::lock_guard lock(state->threads_mu);
  return state->threads;
}

}  // namespace net
