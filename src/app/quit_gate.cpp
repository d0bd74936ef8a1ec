#include "app/quit_gate.hpp"

#include <condition_variable>
#include <thread>

namespace app {

bool StagedUpdate::apply_once() {
  std::lock_guard g(mu_);
  if (done_) return false;
  done_ = true;
  if (apply_) (void)apply_();
  return true;
}

void StagedUpdate::close() {
  std::lock_guard g(mu_);
  done_ = true;
}

bool StagedUpdate::done() const {
  std::lock_guard g(mu_);
  return done_;
}

void ExitGate::exit(StagedUpdate& update, int code) {
  {
    std::unique_lock g(mu_);
    if (passed_) {
      // Another thread is on the way out; this one stays here until the process ends.
      std::condition_variable never;
      never.wait(g, [] { return false; });
    }
    passed_ = true;
  }
  update.close();
  if (flush_) flush_();
  if (end_) end_(code);
}

void quit_thread_body(StagedUpdate& update, ExitGate& gate, std::chrono::milliseconds grace) {
  update.apply_once();
  std::this_thread::sleep_for(grace);
  gate.exit(update, 0);
}

}  // namespace app
