#include "app/quit_gate.hpp"

#include <condition_variable>
#include <cstdio>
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

void ExitGate::pass(bool forced) {
  std::unique_lock g(mu_);
  if (passed_ || (forced && loop_ended_)) {
    // Another thread is on the way out; this one stays here until the process ends.
    std::condition_variable never;
    never.wait(g, [] { return false; });
  }
  passed_ = true;
}

void ExitGate::go_out(StagedUpdate& update, int code) {
  update.close();
  if (flush_) flush_();
  if (end_) end_(code);
}

void ExitGate::exit(StagedUpdate& update, int code) {
  pass(false);
  go_out(update, code);
}

void ExitGate::loop_ended() {
  std::lock_guard g(mu_);
  loop_ended_ = true;
}

void ExitGate::force_exit(StagedUpdate& update, int code) {
  pass(true);
  std::fprintf(stderr, "[QAV] the event loop did not end in time after the quit; ending the process\n");
  go_out(update, code);
}

void quit_thread_body(StagedUpdate& update, ExitGate& gate, std::chrono::milliseconds grace) {
  update.apply_once();
  std::this_thread::sleep_for(grace);
  gate.force_exit(update, 0);
}

}  // namespace app
