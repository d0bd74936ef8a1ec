#pragma once
// A value behind its own mutex. Every store of the shared context is one of these; callers hold
// the lock only for short, synchronous sections and never hold two at once.
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  // A locked view; the lock is released when the view goes away.
  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), v_(&v) {}
    Locked(std::unique_lock<std::mutex> held, T& v) : lock_(std::move(held)), v_(&v) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };

  Locked lock() { return Locked(mu_, value_); }

  // A locked view when the lock is free now, else none.
  std::optional<Locked> try_lock() {
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    return Locked(std::move(g), value_);
  }

  // A copy taken under the lock.
  T get() const {
    std::lock_guard g(mu_);
    return value_;
  }

  void set(T v) {
    std::lock_guard g(mu_);
    value_ = std::move(v);
  }

  // Runs fn(value) under the lock and returns its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard g(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace util
