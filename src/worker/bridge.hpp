#pragma once
// What code that may run inside the worker process needs of the worker: the process-wide
// worker state, the event path to the front ends, and the reload notice. The worker and the
// desktop shell install their sinks at start-up; until then events are dropped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace worker {

// Whether this process is the worker.
inline std::atomic<bool> IN_WORKER{false};
// Whether a worker process is up (main process view).
inline std::atomic<bool> ACTIVE{false};
// The worker's loopback port, 0 while none is known.
inline std::atomic<uint16_t> PORT{0};

using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Installs where emit_ui sends events (the shell in the main process, the host-event queue in
// the worker). Call once at start-up, before other threads emit.
void set_event_sink(EventSink sink);

// Whether a sink is installed, that is whether anything can see (and answer) an event; callers
// that would wait for an answer refuse at once without one.
bool has_event_sink();

// Sends one event {name, payload} to the front ends; dropped when no sink is installed.
void emit_ui(const std::string& name, const nlohmann::json& payload);

using ReloadHook = std::function<void()>;
void set_reload_hook(ReloadHook hook);

// Asks the worker to reload its stores, in the background, when this process hosts a live
// worker with a known port. Never waits and never reports.
void notify_reload_if_hosting();

}  // namespace worker
