#include "util/task.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <atomic>
#include <cstring>
#include <cxxabi.h>

#include <fmt/format.h>

#include "util/log.hpp"

namespace util {

// ---- Thread identity -------------------------------------------------------------------------

namespace {

// Trivially constructible thread-locals, so that the fatal-signal handler may read them.
thread_local char t_name[64];
thread_local bool t_named = false;
thread_local uint64_t t_number = 0;
std::atomic<uint64_t> g_next_number{1};

// Length of the longest prefix of `s` of at most `max_bytes` that ends on a character boundary.
size_t utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

void set_thread_name(std::string_view name) {
  name = name.substr(0, std::min(name.find('\0'), name.size()));
  size_t keep = utf8_prefix(name, sizeof t_name - 1);
  std::memcpy(t_name, name.data(), keep);
  t_name[keep] = '\0';
  t_named = true;
  // The kernel takes at most 15 bytes and refuses longer names outright.
  char kernel_name[16];
  size_t k = utf8_prefix(name, sizeof kernel_name - 1);
  std::memcpy(kernel_name, name.data(), k);
  kernel_name[k] = '\0';
  pthread_setname_np(pthread_self(), kernel_name);
}

const char* thread_name_raw() noexcept {
  if (t_named) return t_name;
  if (::gettid() == ::getpid()) return "main";
  return nullptr;
}

std::optional<std::string> thread_name() {
  const char* n = thread_name_raw();
  if (n == nullptr) return std::nullopt;
  return std::string(n);
}

uint64_t thread_number() noexcept {
  if (t_number == 0) t_number = g_next_number.fetch_add(1, std::memory_order_relaxed);
  return t_number;
}

// ---- Thread edges ----------------------------------------------------------------------------

namespace {

std::atomic<void (*)() noexcept> g_start{nullptr};
std::atomic<void (*)(std::exception_ptr) noexcept> g_escaped{nullptr};

void thread_start() noexcept {
  if (auto hook = g_start.load(std::memory_order_acquire)) hook();
}

void thread_escaped(std::exception_ptr e) noexcept {
  if (auto hook = g_escaped.load(std::memory_order_acquire)) return hook(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log("a task ended by an exception: {}", ex.what());
  } catch (...) {
    log("a task ended by an exception");
  }
}

}  // namespace

void set_thread_hooks(ThreadHooks hooks) noexcept {
  g_start.store(hooks.start, std::memory_order_release);
  g_escaped.store(hooks.escaped, std::memory_order_release);
}

// ---- Sleeping and deadlines ------------------------------------------------------------------

Deadline::clock::time_point Deadline::from_now(std::chrono::nanoseconds after) {
  auto now = clock::now();
  if (after == std::chrono::nanoseconds::max() || after >= clock::time_point::max() - now) {
    return clock::time_point::max();
  }
  return now + std::chrono::duration_cast<clock::duration>(after);
}

Deadline::clock::duration Deadline::remaining() const {
  auto now = clock::now();
  return now >= when_ ? clock::duration::zero() : when_ - now;
}

namespace {

// Waits on a private condition variable that only a stop request wakes.
bool wait_stop(std::stop_token st, std::optional<Deadline::clock::time_point> until) {
  if (st.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (until) {
    cv.wait_until(lock, st, *until, [] { return false; });
  } else {
    cv.wait(lock, st, [] { return false; });
  }
  return !st.stop_requested();
}

}  // namespace

namespace detail {
bool sleep_ns(std::stop_token st, std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::max()) return wait_stop(std::move(st), std::nullopt);
  return wait_stop(std::move(st), Deadline(d).when());
}
}  // namespace detail

bool sleep_until(std::stop_token st, const Deadline& deadline) {
  if (deadline.is_never()) return wait_stop(std::move(st), std::nullopt);
  return wait_stop(std::move(st), deadline.when());
}

// ---- Detached tasks --------------------------------------------------------------------------

namespace detail {

void start_thread(std::string name, std::move_only_function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(name);
    thread_start();
    body();
  }).detach();
}

}  // namespace detail

namespace {
void mark_done(detail::TaskState& s) {
  {
    std::lock_guard lock(s.mu);
    s.done = true;
  }
  s.cv.notify_all();
}
}  // namespace

Task spawn_task(std::string name, std::move_only_function<void(std::stop_token)> fn) {
  auto state = std::make_shared<detail::TaskState>();
  detail::start_thread(std::move(name), [state, fn = std::move(fn)]() mutable {
    {
      auto body = std::move(fn);  // its captures die before the task counts as done
      try {
        body(state->stop.get_token());
      } catch (abi::__forced_unwind&) {
        mark_done(*state);
        throw;  // thread cancellation must finish unwinding
      } catch (...) {
        thread_escaped(std::current_exception());
      }
    }
    mark_done(*state);
  });
  return Task(std::move(state));
}

void Task::request_stop() const {
  if (state_) state_->stop.request_stop();
}

bool Task::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void Task::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Task::wait_until(const Deadline& deadline) const {
  if (!state_) return true;
  if (deadline.is_never()) {
    wait();
    return true;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline.when(), [&] { return state_->done; });
}

// ---- Pool for blocking work ------------------------------------------------------------------

Pool::Pool(size_t threads, std::string name, size_t max_threads, std::chrono::milliseconds idle)
    : max_(std::max(max_threads, std::max<size_t>(threads, 1))), core_(std::make_shared<Core>()) {
  core_->name = std::move(name);
  core_->min = std::max<size_t>(threads, 1);
  core_->max = max_;
  core_->idle = idle;
  std::unique_lock lock(core_->mu);
  try {
    for (size_t i = 0; i < core_->min; ++i) {
      if (!add_worker_locked(core_)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  } catch (...) {
    core_->closed = true;
    core_->cv.notify_all();
    auto workers = std::move(core_->workers);
    lock.unlock();
    for (auto& w : workers) w.join();
    throw;
  }
}

Pool::~Pool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->cv.notify_all();
  }
  // Workers leave once the queue is empty; none is added after closing. A worker running the
  // job that destroys the pool cannot be joined from itself: it is let go and ends its loop on
  // the shared core.
  const auto self = std::this_thread::get_id();
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->workers.empty()) break;
      workers = std::move(core_->workers);
      core_->workers.clear();
    }
    for (auto& w : workers) {
      if (w.get_id() == self) {
        w.detach();
      } else {
        w.join();
      }
    }
  }
}

Pool& Pool::global() {
  // Never destroyed: detached tasks may still submit while the process exits.
  static Pool* pool = [] {
    size_t hw = std::thread::hardware_concurrency();
    return new Pool(std::clamp<size_t>(2 * hw, 8, 64), "blocking", 512);
  }();
  return *pool;
}

size_t Pool::size() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

bool Pool::add_worker_locked(const std::shared_ptr<Core>& core) {
  // Join the workers that have left their loop since the last time.
  for (auto id : core->finished) {
    auto it = std::ranges::find_if(core->workers, [&](const std::thread& t) { return t.get_id() == id; });
    if (it != core->workers.end()) {
      it->join();
      core->workers.erase(it);
    }
  }
  core->finished.clear();
  try {
    core->workers.emplace_back([core, index = core->next_index] { work(core, index); });
  } catch (const std::system_error&) {
    return false;
  }
  ++core->next_index;
  ++core->running;
  return true;
}

void Pool::work(const std::shared_ptr<Core>& core, size_t index) {
  set_thread_name(fmt::format("{}-{}", core->name, index));
  thread_start();
  Core& c = *core;
  std::unique_lock lock(c.mu);
  for (;;) {
    if (c.jobs.empty()) {
      if (c.closed) break;
      ++c.waiting;
      const bool extra = c.running > c.min;
      bool woke = true;
      if (extra) {
        woke = c.cv.wait_for(lock, c.idle, [&] { return c.closed || !c.jobs.empty(); });
      } else {
        c.cv.wait(lock, [&] { return c.closed || !c.jobs.empty(); });
      }
      --c.waiting;
      // An extra worker that found nothing to do in its idle time ends.
      if (!woke && c.running > c.min) break;
      continue;
    }
    auto job = std::move(c.jobs.front());
    c.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      thread_escaped(std::current_exception());
    }
    job = nullptr;  // its captures die before the worker counts as idle
    lock.lock();
  }
  --c.running;
  c.finished.push_back(std::this_thread::get_id());
}

void Pool::post(std::move_only_function<void()> fn) { enqueue(std::move(fn)); }

void Pool::enqueue(std::move_only_function<void()> job) {
  std::unique_lock lock(core_->mu);
  if (core_->closed) {
    lock.unlock();
    job = nullptr;  // dropped; its captures are destroyed without the lock
    return;
  }
  core_->jobs.push_back(std::move(job));
  // Every job queued beyond the idle workers gets a worker of its own while the pool may grow.
  if (core_->jobs.size() > core_->waiting && core_->running < core_->max) (void)add_worker_locked(core_);
  core_->cv.notify_one();
}

}  // namespace util
