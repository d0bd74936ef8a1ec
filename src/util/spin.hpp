#pragma once
// A lock for sections of a few instructions that several threads enter at a high rate (adding to
// a shared batch, taking it): a waiter spins, then yields, and never sleeps in the kernel, where
// a mutex under such contention sends each waiter and each waker.
#include <atomic>
#include <thread>

namespace util {

class Spin {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
      // The holder is slow only when it lost its CPU.
      if (spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }
  bool try_lock() { return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace util
