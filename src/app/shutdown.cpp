#include "app/shutdown.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "state/ctx.hpp"
#include "util/log.hpp"

namespace app {

bool shutdown_process(const std::shared_ptr<state::Ctx>& ctx, std::chrono::milliseconds wait) {
  if (!ctx) return true;
  // Nothing to wait for (a quit right after a save, say): no thread to start and join.
  if (!ctx->shutdown_due()) {
    ctx->shutdown();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  try {
    // Detached: a shutdown that overruns its time is cut short by the exit, not waited for.
    std::thread([ctx, state] {
      ctx->shutdown();
      {
        std::lock_guard g(state->mu);
        state->done = true;
      }
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    ctx->shutdown();  // no thread to spare: do it here, unbounded
    return true;
  }
  std::unique_lock lk(state->mu);
  if (state->cv.wait_for(lk, wait, [&] { return state->done; })) return true;
  util::log("shutdown did not finish within {} ms; exiting anyway", wait.count());
  return false;
}

}  // namespace app
