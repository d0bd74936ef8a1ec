#pragma once
// Task primitives: named threads, a bounded pool for blocking work, interruptible sleeps and a
// first-of wait. Everything is threads and std::stop_token; nothing here is a coroutine.
//
// An uncaught exception that ends a spawned task or a fire-and-forget pool job goes to the
// thread hooks below (the crash log records it) and ends only that task; the process lives on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/channel.hpp"

namespace util {

// ---- Thread identity -------------------------------------------------------------------------

// Names the calling thread. The kernel keeps the first 15 bytes (cut at a character boundary);
// the full name, up to 63 bytes, is remembered for crash records and thread_name().
void set_thread_name(std::string_view name);

// The name given by set_thread_name(); the main thread is "main" unless renamed; nullopt when
// the thread has none.
std::optional<std::string> thread_name();

// Async-signal-safe form of thread_name() for the fatal-signal path: a NUL-terminated name,
// or nullptr when the thread has none.
const char* thread_name_raw() noexcept;

// A process-wide number of the calling thread, fixed for its life; the first thread to ask is 1.
uint64_t thread_number() noexcept;

// ---- Thread edges ----------------------------------------------------------------------------

// What util's threads do at their edges: `start` runs first on every thread they start, and
// `escaped` gets each exception that ends a spawned task or a pool job. The crash log installs
// both as soon as it is part of the program, so that this layer needs nothing above it. Without
// hooks a thread starts bare and an escaped exception is written to standard error.
struct ThreadHooks {
  void (*start)() noexcept = nullptr;
  void (*escaped)(std::exception_ptr) noexcept = nullptr;
};
void set_thread_hooks(ThreadHooks hooks) noexcept;

// ---- Sleeping and deadlines ------------------------------------------------------------------

namespace detail {
// Saturating conversion; anything beyond ~30 years counts as "forever" (nanoseconds::max()).
template <class Rep, class Period>
std::chrono::nanoseconds saturate_ns(std::chrono::duration<Rep, Period> d) {
  if (d <= d.zero()) return std::chrono::nanoseconds::zero();
  if (std::chrono::duration<double>(d).count() >= 1e9) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}
bool sleep_ns(std::stop_token st, std::chrono::nanoseconds d);
}  // namespace detail

// A point in time on the steady clock. Deadline(5s) expires five seconds after its creation.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  template <class Rep, class Period>
  explicit Deadline(std::chrono::duration<Rep, Period> after) : Deadline(from_now(detail::saturate_ns(after))) {}
  static Deadline at(clock::time_point when) { return Deadline(when); }
  static Deadline never() { return Deadline(clock::time_point::max()); }

  clock::time_point when() const { return when_; }
  bool is_never() const { return when_ == clock::time_point::max(); }
  // Time left, never negative.
  clock::duration remaining() const;
  bool expired() const { return clock::now() >= when_; }

 private:
  explicit Deadline(clock::time_point when) : when_(when) {}
  static clock::time_point from_now(std::chrono::nanoseconds after);
  clock::time_point when_;
};

// Sleeps for `d` unless `st` is stopped first. True when the whole time passed, false when
// stopped (also when it already was). Wakes promptly on stop: no polling.
template <class Rep, class Period>
bool sleep_for(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  return detail::sleep_ns(std::move(st), detail::saturate_ns(d));
}
bool sleep_until(std::stop_token st, const Deadline& deadline);

// ---- Detached tasks --------------------------------------------------------------------------

namespace detail {
struct TaskState {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
// Starts a detached thread named `name` that runs `body` (with the crash alternate stack set up).
// Throws std::system_error when no thread can be started.
void start_thread(std::string name, std::move_only_function<void()> body);
}  // namespace detail

// Handle of a spawned task. Dropping it neither stops nor waits for the task.
class Task {
 public:
  Task() = default;
  // Asks the task to stop through the std::stop_token it was given.
  void request_stop() const;
  // True once the task's function has returned or thrown (and a throw has been recorded).
  bool done() const;
  void wait() const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return wait_until(Deadline(d));
  }
  bool wait_until(const Deadline& deadline) const;

 private:
  friend Task spawn_task(std::string, std::move_only_function<void(std::stop_token)>);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

Task spawn_task(std::string name, std::move_only_function<void(std::stop_token)> fn);

// Starts `fn` on a new detached thread named `name`. `fn` takes a std::stop_token (stopped by
// Task::request_stop) or nothing. An exception escaping `fn` goes to the crash hook and ends only
// this task. Throws std::system_error when no thread can be started.
template <class F>
Task spawn(std::string name, F&& fn) {
  if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
    return spawn_task(std::move(name), std::forward<F>(fn));
  } else {
    static_assert(std::is_invocable_v<std::decay_t<F>&>, "spawn: fn() or fn(std::stop_token)");
    return spawn_task(std::move(name), [f = std::forward<F>(fn)](std::stop_token) mutable { f(); });
  }
}

// Runs part(i) for every i below `parts`: part 0 on the calling thread, the others on threads of
// their own (or on the calling thread, one after the other, when no thread can be started);
// returns once every part has ended. For splitting one large piece of work a few ways.
template <class F>
void run_parts(size_t parts, F&& part) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(part, i);
    } catch (const std::system_error&) {
      part(i);
    }
  }
  if (parts > 0) part(size_t{0});
  for (auto& t : threads) t.join();
}

// ---- Pool for blocking work ------------------------------------------------------------------

namespace detail {
// What a started pool job shares with its handle.
template <class T>
struct JobState {
  enum class Phase { Queued, Running, Ended };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Queued;
  bool given_up = false;
  std::optional<Deadline::clock::time_point> started;
  std::optional<T> value;
  std::exception_ptr error;
  std::stop_source stop;

  // Called by the worker: false when the job was given up while it waited.
  bool begin() {
    std::lock_guard lock(mu);
    if (given_up || phase != Phase::Queued) return false;
    phase = Phase::Running;
    started = Deadline::clock::now();
    cv.notify_all();
    return true;
  }
  void end(std::optional<T> v, std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      if (phase == Phase::Ended) return;
      value = std::move(v);
      error = std::move(e);
      phase = Phase::Ended;
    }
    cv.notify_all();
  }
};
}  // namespace detail

// The handle of a job started with Pool::start. Its owner may give it up: a job given up while
// it still waits in the queue never runs, and a running one is asked to stop through the
// std::stop_token it was given. Copies share the job; any thread.
template <class T>
class PoolJob {
 public:
  using clock = Deadline::clock;

  // Waits until the job has started (or ended without running), or until `stop` or `deadline`.
  // True once it has started.
  bool wait_started(std::stop_token stop = {}, const Deadline& deadline = Deadline::never()) const {
    wait(stop, deadline, [&] { return s_->phase != State::Phase::Queued; });
    std::lock_guard lock(s_->mu);
    return s_->started.has_value();
  }
  // When the job started; none while it waits or when it never ran.
  std::optional<clock::time_point> started_at() const {
    std::lock_guard lock(s_->mu);
    return s_->started;
  }
  // Waits until the job has ended, or until `stop` or `deadline`. True once it has ended.
  bool wait_ended(const Deadline& deadline, std::stop_token stop = {}) const {
    return wait(stop, deadline, [&] { return s_->phase == State::Phase::Ended; });
  }
  // The result of an ended job, taken out: its value, or its exception rethrown. A job that never
  // ran (given up, or dropped by a pool that was shutting down) throws std::future_error.
  T take() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->phase == State::Phase::Ended; });
    if (s_->error) std::rethrow_exception(s_->error);
    if (!s_->value) throw std::future_error(std::future_errc::broken_promise);
    T out = std::move(*s_->value);
    s_->value.reset();
    return out;
  }
  // Gives the job up. True when it had not started: then it never will.
  bool give_up() const {
    bool unstarted;
    {
      std::lock_guard lock(s_->mu);
      s_->given_up = true;
      unstarted = s_->phase == State::Phase::Queued;
    }
    if (unstarted) {
      s_->end(std::nullopt, nullptr);
    } else {
      s_->stop.request_stop();
    }
    return unstarted;
  }

 private:
  using State = detail::JobState<T>;
  friend class Pool;
  explicit PoolJob(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Waits under the job's lock until `pred`, `stop` or `deadline`; returns `pred`.
  template <class Pred>
  bool wait(std::stop_token stop, const Deadline& deadline, Pred pred) const {
    // The stop wakes this waiter through the job's own condition variable. Registered before
    // the lock is taken: it runs at once, on this thread, when the stop was already requested.
    std::stop_callback wake(stop, [s = s_.get()] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    while (!pred() && !stop.stop_requested()) {
      if (deadline.is_never()) {
        s_->cv.wait(lock);
      } else if (s_->cv.wait_until(lock, deadline.when()) == std::cv_status::timeout) {
        break;
      }
    }
    return pred();
  }

  std::shared_ptr<State> s_;
};

// Worker threads fed from one unbounded queue. Any thread may submit.
//
// A pool keeps `threads` workers. With `max_threads` above that, a job that finds no idle worker
// starts another one, up to `max_threads`, and workers beyond `threads` end after `idle` without
// work: blocking jobs that wait long (child processes, desktop input) cannot hold up the jobs
// queued behind them while the pool can still grow.
//
// Pool::global() is the process-wide pool for blocking work (created on first use, never
// destroyed): twice as many threads as cores (at least 8, at most 64) kept, growing to 512.
// Tests may make their own. Destroying a pool runs the jobs already queued, then joins its
// workers.
class Pool {
 public:
  explicit Pool(size_t threads, std::string name = "pool", size_t max_threads = 0,
                std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static Pool& global();

  // Workers now running.
  size_t size() const;
  size_t max_size() const { return max_; }

  // Runs `fn()` on a worker; the future delivers its result or its exception. A job submitted
  // after the pool began shutting down is dropped (its future reports broken_promise).
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    enqueue([t = std::move(task)]() mutable { t(); });
    return fut;
  }

  // Runs `fn(std::stop_token)` (or `fn()`) on a worker and returns a handle by which the caller
  // waits for its start and end, and may give it up (see PoolJob). An exception that `fn` throws
  // is delivered by take().
  template <class F>
  auto start(F&& fn) {
    using Fn = std::decay_t<F>;
    constexpr bool takes_token = std::is_invocable_v<Fn&, std::stop_token>;
    using R = typename std::conditional_t<takes_token, std::invoke_result<Fn&, std::stop_token>, std::invoke_result<Fn&>>::type;
    static_assert(!std::is_void_v<R>, "Pool::start: the job must return a value");
    auto state = std::make_shared<detail::JobState<R>>();
    // Ends the job as never run when the pool drops it unrun.
    auto unrun = std::shared_ptr<void>(nullptr, [state](void*) { state->end(std::nullopt, nullptr); });
    enqueue([state, unrun, f = std::optional<Fn>(std::forward<F>(fn))]() mutable {
      if (!state->begin()) return;
      // The job's captures die before its waiter learns of the end, so what they hold is let go
      // on this thread only when nobody else holds it any more.
      std::optional<R> value;
      std::exception_ptr error;
      try {
        if constexpr (takes_token) {
          value.emplace((*f)(state->stop.get_token()));
        } else {
          value.emplace((*f)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      f.reset();
      state->end(std::move(value), error);
    });
    return PoolJob<R>(std::move(state));
  }

  // Runs `fn()` on a worker with nobody waiting: an exception goes to the crash hook and the
  // worker carries on with the next job.
  void post(std::move_only_function<void()> fn);

 private:
  // What the workers share. Each worker holds it, so a pool destroyed from one of its own jobs
  // (the job held the last reference to the pool's owner) lets that worker finish its loop.
  struct Core {
    std::string name;
    size_t min;
    size_t max;
    std::chrono::milliseconds idle;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;
    bool closed = false;
    size_t running = 0;  // workers in their loop
    size_t waiting = 0;  // workers waiting for a job
    size_t next_index = 0;
    std::vector<std::thread> workers;
    std::vector<std::thread::id> finished;  // workers that left their loop, to be joined
  };
  void enqueue(std::move_only_function<void()> job);
  // Starts one more worker; core.mu is held. False when no thread could be started.
  static bool add_worker_locked(const std::shared_ptr<Core>& core);
  static void work(const std::shared_ptr<Core>& core, size_t index);

  const size_t max_;
  std::shared_ptr<Core> core_;
};

// ---- First of several operations -------------------------------------------------------------

namespace detail {
template <class F>
using op_result_t = std::invoke_result_t<std::decay_t<F>&, std::stop_token>;
template <class T>
using stored_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class V>
struct Race {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::optional<V> value;
  std::exception_ptr error;

  // The first caller wins; later ones are ignored. Stops the others after recording the winner.
  template <class Fill>
  void finish(Fill&& fill) {
    {
      std::lock_guard lock(mu);
      if (finished) return;
      fill(*this);
      finished = true;
    }
    cv.notify_all();
    stop.request_stop();
  }
};

template <size_t I, class V, class F>
void launch_racer(const std::shared_ptr<Race<V>>& race, F&& op) {
  start_thread("first-of", [race, op = std::forward<F>(op)]() mutable {
    std::stop_token tok = race->stop.get_token();
    try {
      if constexpr (std::is_void_v<op_result_t<F>>) {
        op(tok);
        race->finish([](Race<V>& r) { r.value.emplace(std::in_place_index<I>); });
      } else {
        auto out = op(tok);
        race->finish([&](Race<V>& r) { r.value.emplace(std::in_place_index<I>, std::move(out)); });
      }
    } catch (...) {
      auto e = std::current_exception();
      race->finish([&](Race<V>& r) { r.error = e; });
    }
  });
}
}  // namespace detail

// Runs every op(std::stop_token) on its own thread and returns the result of the first one to
// finish, as a variant whose index is the winner's position (void results are std::monostate).
// The losers' tokens are stopped at once; the caller does NOT wait for them: they run on,
// detached, until they notice the stop, and whatever they return or throw is discarded. Each op
// owns its captures and the shared race state, so nothing dangles when the caller returns.
// An op that throws first wins with its exception, which is rethrown here. Stopping `outer`
// stops every op; the call still returns whatever finishes first, so ops must honour their token.
template <class... Fs>
auto first_of(std::stop_token outer, Fs&&... ops) -> std::variant<detail::stored_t<detail::op_result_t<Fs>>...> {
  static_assert(sizeof...(Fs) >= 1, "first_of needs at least one operation");
  using V = std::variant<detail::stored_t<detail::op_result_t<Fs>>...>;
  auto race = std::make_shared<detail::Race<V>>();
  std::stop_callback relay(outer, [race] { race->stop.request_stop(); });
  try {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (detail::launch_racer<I, V>(race, std::forward<Fs>(ops)), ...);
    }(std::index_sequence_for<Fs...>{});
  } catch (...) {
    race->stop.request_stop();  // let those already started end
    throw;
  }
  std::unique_lock lock(race->mu);
  race->cv.wait(lock, [&] { return race->finished; });
  if (race->error) std::rethrow_exception(race->error);
  return std::move(*race->value);
}

}  // namespace util
