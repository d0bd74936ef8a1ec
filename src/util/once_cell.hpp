#pragma once
// A value that is set at most once and then read from any thread without locking.
// set() from several threads at once is safe: exactly one of them stores its value.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores `value` unless a value is already set; true when this call stored it.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The stored value, or nullptr while none is set. The pointer stays valid for the cell's life.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace util
