#pragma once
// The orderly end of a process after its run mode has left: what the process started is ended
// and what it holds back is written, within a bounded wait, before the entry point exits.
#include <chrono>
#include <memory>

namespace state {
class Ctx;
}

namespace app {

// The longest the process waits for its orderly end before it exits anyway.
inline constexpr std::chrono::milliseconds kShutdownWait{5000};

// Runs state::Ctx::shutdown (background jobs ended with their process groups, pending store
// writes made) on a thread of its own and waits for it at most `wait` (on this thread when it
// has nothing to end or write). True when it finished in
// time; otherwise the caller's fast exit ends what is left. Main thread, once.
bool shutdown_process(const std::shared_ptr<state::Ctx>& ctx, std::chrono::milliseconds wait = kShutdownWait);

}  // namespace app
