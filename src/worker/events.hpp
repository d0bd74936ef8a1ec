#pragma once
// The event path between the two processes. In the worker the forwarder posts the queued events
// in order to the host's sink, one request at a time; in the host the sink ("POST /host-event")
// checks the worker token and, once it has answered, puts each event on the host's event bus in
// order (from a thread of its own), except "usage-sync", whose figures go into the host's usage
// counters and nowhere else.
#include <memory>
#include <stop_token>
#include <string>

#include "util/result.hpp"
#include "worker/state.hpp"

namespace state {
class Ctx;
}

namespace worker {

// How long one event may take to reach the host before it is given up.
inline constexpr std::chrono::milliseconds kForwardTimeout{5'000};

// Worker: takes events off `queue` until it is closed and drained or `stop` is requested, and
// posts them to `url` with the token header, over one kept-alive connection, one request in
// flight: one event as {"name", "payload"}, or the events queued meanwhile as a list of those,
// in order. The outcome is never read: failures and refusals are dropped, nothing is retried.
// With an empty `url` every event is taken off and dropped.
void forward_events(EventQueue& queue, const std::string& url, const std::string& token, std::stop_token stop,
                    std::chrono::milliseconds timeout = kForwardTimeout);

// Host: starts the sink on a loopback port for the life of the context (once; a second call
// returns the first URL) and returns "http://127.0.0.1:{port}/host-event", or the system's
// error text when it cannot listen.
Result<std::string> start_event_sink(const std::shared_ptr<state::Ctx>& ctx);

}  // namespace worker
