#pragma once
// A value behind its own mutex. Every store of the shared context is one of these; callers hold
// the lock only for short, synchronous sections and never hold two at once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

namespace detail {
inline std::atomic<uint64_t> guarded_instances{0};
}

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  // A locked view; the lock is released when the view goes away.
  class Locked {
   public:
    Locked(std::mutex& m, T& v, std::atomic<uint64_t>& version) : lock_(m), v_(&v) { version.fetch_add(1); }
    Locked(std::unique_lock<std::mutex> held, T& v, std::atomic<uint64_t>& version)
        : lock_(std::move(held)), v_(&v) {
      version.fetch_add(1);
    }
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };

  Locked lock() { return Locked(mu_, value_, version_); }

  // A locked view when the lock is free now, else none.
  std::optional<Locked> try_lock() {
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    return Locked(std::move(g), value_, version_);
  }

  // A copy taken under the lock.
  T get() const {
    std::lock_guard g(mu_);
    version_.fetch_add(1);
    return value_;
  }

  void set(T v) {
    std::lock_guard g(mu_);
    version_.fetch_add(1);
    value_ = std::move(v);
  }

  // Runs fn(value) under the lock and returns its result.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard g(mu_);
    version_.fetch_add(1);
    return std::forward<F>(fn)(value_);
  }

  // Every access counts, reads too, since any may change the value: what a reader copied under
  // the lock along with version() is still the value's while version() has not moved. A hot
  // reader thus checks one number instead of taking a lock that its peers contend for.
  uint64_t version() const { return version_.load(); }
  // Runs fn(value, version) under the lock.
  template <class F>
  auto with_version(F&& fn) {
    std::lock_guard g(mu_);
    const uint64_t v = version_.fetch_add(1) + 1;
    return std::forward<F>(fn)(value_, v);
  }
  // Tells this value from any other, also one at the same address later.
  uint64_t instance() const { return instance_; }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> version_{0};
  uint64_t instance_ = detail::guarded_instances.fetch_add(1) + 1;
  T value_{};
};

}  // namespace util
