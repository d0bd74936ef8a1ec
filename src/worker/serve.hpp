#pragma once
// The worker server: what a worker process does for its host. It listens on a loopback port,
// starts the forwarder of its events to the host, announces the port with one ready line and
// serves the token-guarded "/w/" routes (ping, reload, approvals, approve, interrupt, background
// shells and the three chat routes) until the process ends. A watchdog ends the process once
// the host is gone: at once when the host's pipe ends, else at its next look at the host's pid.
//
// Every request must carry "x-qav-worker-token" equal to the token, byte for byte (compared in
// constant time); anything else is answered 401 "forbidden" before routing. Replies are compact
// JSON with sorted keys. Requests are served concurrently, each on its own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/router.hpp"

namespace state {
class Ctx;
}

namespace worker {

inline constexpr std::string_view kTokenHeader = "x-qav-worker-token";
inline constexpr std::string_view kMissingToken = "QAV_WORKER_TOKEN missing; refusing to serve";
inline constexpr std::string_view kReadyPrefix = "QAV_WORKER_READY ";
// The first line of a worker that does not start because a settings file of its host does not
// read (state::Ctx::load_for_worker): the prefix, then {"file", "reason"} as JSON.
inline constexpr std::string_view kRefusalPrefix = "QAV_WORKER_REFUSED ";

// What a worker is started with (read from its environment by the worker mode, which removes
// the variables before anything can start a child) and how it reports to its process.
struct ServeConfig {
  std::string token;                    // QAV_WORKER_TOKEN
  std::string event_url;                // QAV_HOST_EVENT_URL; "" drops every event
  std::optional<std::string> host_pid;  // QAV_HOST_PID; none: no look at the process table
  std::chrono::milliseconds watchdog_interval{30'000};
  // The read end of a pipe whose write end the host holds for as long as it lives (the worker's
  // standard input as the host starts it): it reads its end the moment the host has ended,
  // however it ended. -1: none. Not closed here.
  int host_pipe = -1;
  // Called once the server listens and the forwarder runs; the worker mode writes the ready
  // line there. Empty: nothing.
  std::function<void(uint16_t port)> ready;
  // Called when the watchdog finds the host gone (the worker mode ends the process with 0).
  std::function<void()> host_gone;
};

// Runs the worker server for `ctx` (whose role must be the worker's) until `stop` is requested;
// returns only then ("stopped") or with the failure that ended it: kMissingToken for an empty
// token, the system's text when the port cannot be bound.
std::string serve(const std::shared_ptr<state::Ctx>& ctx, ServeConfig config, std::stop_token stop = {});

// The routes of the worker behind the token check, on `ctx`.
net::Router make_router(const std::shared_ptr<state::Ctx>& ctx, std::string token);

// Whether the host with this process id (decimal text) still runs. Text that is not a plain
// unsigned decimal below 2^32 ("+" allowed in front) counts as alive; a zombie counts as gone.
bool host_alive(std::string_view pid_text);

// The chat route family's preparation: makes sure the worker's store holds the session, merging
// "sessions.json" first when it does not (nothing is saved here).
void ensure_session(state::Ctx& ctx, const std::string& session_id);

// The ready line for a port, with its line feed.
std::string ready_line(uint16_t port);
// The refusal line for a settings file that does not read, with its line feed.
std::string refusal_line(std::string_view file, std::string_view reason);

// Reads the plug-in list from the plug-ins folder (the worker's view of the main process's
// synchronisation).
void load_plugin_list(state::Ctx& ctx);

}  // namespace worker
