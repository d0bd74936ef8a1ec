#include "http_api/server.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "relay/tunnel.hpp"
#include "state/ctx.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace http_api {

// What runs of the API in one process; every member is used under `restart` only.
struct ApiServer {
  std::mutex restart;
  std::unique_ptr<net::Server> server;
  std::optional<util::Task> relay;
};

namespace {

using namespace std::chrono_literals;

std::shared_ptr<ApiServer> api_of(state::Ctx& ctx) {
  return ctx.api_server.with([](std::shared_ptr<ApiServer>& a) {
    if (!a) a = std::make_shared<ApiServer>();
    return a;
  });
}

// Called with `restart` held.
void stop_relay(ApiServer& api) {
  if (!api.relay) return;
  api.relay->request_stop();
  // The loop is asked to end; one that takes long is left to finish on its own.
  if (!api.relay->wait_for(2s)) util::log("http: the relay loop did not end within 2 s");
  api.relay.reset();
}

// Called with `restart` held. True when a server was running.
bool stop_running(ApiServer& api) {
  auto server = std::move(api.server);
  if (server) server->stop();
  stop_relay(api);
  return server != nullptr;
}

bool address_in_use(const std::string& error) { return error == std::strerror(EADDRINUSE); }

}  // namespace

void start_relay_loop(const std::shared_ptr<state::Ctx>& ctx, std::stop_token st, uint16_t port) {
  relay::Tuning tuning;
  tuning.api_port = port;
  relay::run_loop(ctx, st, tuning);
}

uint16_t serving_port(state::Ctx& ctx) {
  auto api = api_of(ctx);
  std::lock_guard serial(api->restart);
  return api->server ? api->server->port() : 0;
}

void stop_server(state::Ctx& ctx) {
  auto api = api_of(ctx);
  std::lock_guard serial(api->restart);
  stop_running(*api);
}

Result<std::string> restart_server(const std::shared_ptr<state::Ctx>& ctx, const RestartOptions& options) {
  auto api = api_of(*ctx);
  // Restarts in a row, so that no server or loop is left running unseen by the next one.
  std::lock_guard serial(api->restart);
  if (stop_running(*api)) std::this_thread::sleep_for(300ms);

  const config::Config cfg = ctx->config.get();
  if (!cfg.remote_enabled) return std::string("disabled");

  net::ServerOptions server_options;
  server_options.name = "api";
  server_options.loop_threads = options.loop_threads;
  auto server = std::make_unique<net::Server>(build_router(ctx, options.routes), server_options);

  const std::string addr = config::join_host_port(cfg.host, cfg.port);
  auto bound = server->start(cfg.host, cfg.port);
  if (bound) {
    ctx->switched_from.set(std::nullopt);
  } else {
    if (!address_in_use(bound.error())) return fail("绑定 {} 失败: {}", addr, bound.error());
    const uint16_t last = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{cfg.port} + kFallbackPorts, 65535));
    for (uint32_t p = uint32_t{cfg.port} + 1; p <= last && !bound; ++p) {
      bound = server->start(cfg.host, static_cast<uint16_t>(p));
    }
    if (!bound) {
      bound = server->start(cfg.host, 0);
      if (!bound) return fail("绑定 {} 失败（{}..{} 均被占用）: {}", addr, cfg.port, last, bound.error());
    }
    const uint16_t to = *bound;
    // The server listens there either way; a port the file cannot take is not kept in memory
    // either, and the record says so.
    auto saved = ctx->change_config([&](config::Config& c) {
      c.port = to;
      c.revision += 1;
    });
    ctx->switched_from.set(cfg.port);
    nlohmann::json detail{{"from", cfg.port}, {"to", to}};
    if (!saved) detail["error"] = saved.error();
    audit::record(*ctx, "local-user", "remote.port_switch", "config", std::move(detail), saved.has_value());
    ctx->events.emit("remote-port-switched",
                     nlohmann::json{{"addr", config::join_host_port(cfg.host, to)}, {"from", cfg.port}, {"to", to}});
    if (options.port_switched) options.port_switched();
    std::fprintf(stderr, "[QAV] port %u in use, switched to %u\n", unsigned{cfg.port}, unsigned{to});
    if (!saved) std::fprintf(stderr, "[QAV] port switch not saved: %s\n", saved.error().c_str());
  }
  const uint16_t port = *bound;
  api->server = std::move(server);

  // Requests are served while the device registers; the relay loop waits for the registration.
  const auto reg = options.registration.value_or(state::device::Registration{});
  if (auto key = state::device::ensure_device_key(*ctx, reg, ctx->stopping()); !key) {
    std::fprintf(stderr, "[QAV] device register failed (channel verify degraded): %s\n", key.error().c_str());
  }

  try {
    api->relay = util::spawn_task("relay-loop", [ctx, port](std::stop_token st) { start_relay_loop(ctx, st, port); });
  } catch (const std::system_error& e) {
    util::log("http: cannot start the relay loop: {}", e.what());
  }
  return config::join_host_port(cfg.host, port);
}

}  // namespace http_api
