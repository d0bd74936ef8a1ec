#pragma once
// The worker branch of the setup hook: the process serves its host's chat turns, approvals and
// shell queries over the loopback protocol and shows nothing.
#include "app/setup.hpp"

namespace app {

// Reads the worker's credentials (token, event sink, host id) and removes them from the
// environment before anything can start a child, then: context with the worker's role, crash
// log, trace log, job notifier, "worker.start", and the worker server on a thread of its own.
// A settings file of the host that does not read (state::Ctx::load_for_worker) starts nothing:
// its refusal line (worker::refusal_line) goes to standard output and the setup fails.
// The server's failure is audited ("worker.serve_error") and ends the process with exit code 3;
// the host's end ends it with 0. QAV_WORKER_WATCHDOG_MS shortens the watchdog's 30 s (tests).
Result<void> setup_worker(Shell& shell, const Branches& branches);

}  // namespace app
