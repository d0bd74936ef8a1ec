#pragma once
// The lifecycle of the local HTTP API in the desktop process: restart_server brings the server
// and the relay tunnel's loop in line with the configuration (stop both, then, while remote
// access is on, bind the configured address, falling back to nearby ports and then to one the
// system chooses, serve the API's router, register the device once and start the relay loop).
// Restarts are put in a row: one runs at a time, from any thread but a handler of the API itself.
// The server and the loop live in the context (Ctx::api_server) until stop_server.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http_api/router.hpp"
#include "state/device.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// Ports tried after the configured one when it is busy, before the system chooses one.
inline constexpr uint16_t kFallbackPorts = 50;

struct RestartOptions {
  // Runs after a port switch has been saved, audited and announced (the desktop refreshes its
  // tray there).
  std::function<void()> port_switched;
  // How the device is registered when it has no key yet; none: the real machine and services.
  std::optional<state::device::Registration> registration;
  // Event-loop threads of the server; 0: the server's default.
  size_t loop_threads = 0;
  // Handed to the router of every start (the desktop's quit, the update service).
  RouteHooks routes;
};

// Stops the running server (closing its listener and every connection, kept-alive and HTTP/2
// ones included) and the relay loop, then: "disabled" while remote access is off, else the
// served address (config::join_host_port of the configured host and the bound port). A busy
// configured port moves to the first free one of the next kFallbackPorts, else to one the system
// chooses; the new port is saved in the configuration (revision + 1), audited
// ("remote.port_switch"), announced ("remote-port-switched") and remembered in
// Ctx::switched_from. Errors: "绑定 {} 失败: {}" and "绑定 {} 失败（{}..{} 均被占用）: {}".
// A failed restart leaves the API and the relay loop stopped.
Result<std::string> restart_server(const std::shared_ptr<state::Ctx>& ctx, const RestartOptions& options = {});

// Stops the server and the relay loop, if running, without starting them again; the context is
// free to go afterwards (the server's routes hold it). Idempotent; same threads as restart.
void stop_server(state::Ctx& ctx);

// The port the API listens on now, 0 when it is stopped.
uint16_t serving_port(state::Ctx& ctx);

// The relay tunnel's poll loop, run on a task of its own from each successful restart until the
// next restart or stop_server requests `st` to stop; it must return promptly then. It replays
// to `port`, where the API is bound.
void start_relay_loop(const std::shared_ptr<state::Ctx>& ctx, std::stop_token st, uint16_t port);

}  // namespace http_api
