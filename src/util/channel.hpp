#pragma once
// A closeable multi-producer, multi-consumer channel. Any thread may send, receive or close.
// After close(), send() fails and receivers drain what is left, then get nullopt.
// Waits take a std::stop_token so that a cancelled task never stays blocked in a channel.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>
#include <cstdint>

namespace util {

template <class T>
class Channel {
 public:
  // capacity 0 means unbounded; otherwise send() waits while the channel is full. For items
  // with a size() (texts), max_bytes other than 0 also makes send() wait while the items held
  // come to max_bytes or more (an item larger than that still goes into an empty channel).
  explicit Channel(size_t capacity = 0, size_t max_bytes = 0) : capacity_(capacity), max_bytes_(max_bytes) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Returns false when the channel is closed (or, bounded, when `st` was stopped while full).
  bool send(T value, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if ((capacity_ > 0 || max_bytes_ > 0) && !closed_ && !has_room()) {
      wait(lock, st, [&] { return closed_ || has_room(); });
      if (!closed_ && !has_room()) return false;
    }
    if (closed_) return false;
    bytes_ += weight(value);
    items_.push_back(std::move(value));
    wake();
    auto listener = listener_;
    lock.unlock();
    if (listener) (*listener)();
    return true;
  }

  // Never waits; false when closed or full.
  bool try_send(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || !has_room()) return false;
    bytes_ += weight(value);
    items_.push_back(std::move(value));
    wake();
    auto listener = listener_;
    lock.unlock();
    if (listener) (*listener)();
    return true;
  }

  // Called after every send and at close, on the calling thread, outside the channel's lock;
  // for a reader that waits on something other than this channel (an event loop). nullptr
  // removes it.
  void set_listener(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    listener_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  }

  // Waits for the next item; nullopt when the channel is closed and drained, or on stop.
  std::optional<T> recv(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    wait(lock, st, [&] { return closed_ || !items_.empty(); });
    return take_locked();
  }

  // As recv(), but gives up after `timeout` (nullopt; check closed() to tell the two apart).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty()) {
      ++waiters_;
      cv_.wait_for(lock, st, timeout, [&] { return closed_ || !items_.empty(); });
      --waiters_;
    }
    return take_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Moves the items held, oldest first, into `out` without waiting, up to `max_bytes` of them
  // (at least one); one lock for all of them. Returns how many were taken.
  size_t try_recv_all(std::vector<T>& out, size_t max_bytes = SIZE_MAX) {
    std::lock_guard lock(mu_);
    size_t n = 0, taken = 0;
    while (!items_.empty() && (n == 0 || taken < max_bytes)) {
      taken += weight(items_.front());
      bytes_ -= weight(items_.front());
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++n;
    }
    if (n > 0) wake();  // a bounded sender may be waiting for room
    return n;
  }

  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    wake();
    auto listener = listener_;
    lock.unlock();
    if (listener) (*listener)();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static size_t weight(const T& v) {
    if constexpr (requires { v.size(); }) {
      return static_cast<size_t>(v.size());
    } else {
      return 0;
    }
  }
  bool has_room() const {
    if (capacity_ > 0 && items_.size() >= capacity_) return false;
    return max_bytes_ == 0 || items_.empty() || bytes_ < max_bytes_;
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= weight(*out);
    wake();  // a bounded sender may be waiting for room
    return out;
  }

  // Waits under `lock` until `pred` or a stop, counted so that a change with nobody waiting
  // costs no notification.
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, std::stop_token st, Pred pred) {
    if (pred()) return;
    ++waiters_;
    cv_.wait(lock, st, pred);
    --waiters_;
  }
  void wake() {
    if (waiters_ > 0) cv_.notify_all();
  }

  const size_t capacity_;
  const size_t max_bytes_;
  size_t bytes_ = 0;  // of the items held, with max_bytes_
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
  size_t waiters_ = 0;  // threads inside a wait on cv_
  std::shared_ptr<const std::function<void()>> listener_;
};

}  // namespace util
