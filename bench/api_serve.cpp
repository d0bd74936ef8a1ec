// The QAV side of bench/api_bench.sh: the local HTTP API's router (its gate and audit records
// on) with one small JSON route added, on 127.0.0.1, in a temporary data directory. Prints its
// port on the first line and serves until standard input ends. Given the program's path, it is
// the desktop of a real worker (started from that program and active), to which the routes that
// go to the worker (/api/approvals) are sent.
//
//   bench_api_serve <data dir> [loop threads] [program for a worker]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_api_serve <data dir> [loop threads] [program for a worker]\n");
    return 2;
  }
  auto ctx = state::Ctx::load_from(argv[1]);
  {
    auto c = ctx->config.lock();
    c->client_key = "qav_benchkey";
    c->access_password = "pw";
  }
  if (argc > 3) {
    ctx->role = state::Role::Desktop;
    if (auto sink = worker::start_event_sink(ctx); !sink) {
      std::fprintf(stderr, "event sink: %s\n", sink.error().c_str());
      return 1;
    }
    worker::HostOptions ho;
    ho.executable = argv[3];
    if (auto up = worker::ensure_spawned(ctx, ho); !up) {
      std::fprintf(stderr, "worker: %s\n", up.error().c_str());
      return 1;
    }
    // As the supervisor does after a good start: until then every route answers in-process.
    ctx->worker_active = true;
  }
  net::ServerOptions o;
  o.name = "api";
  o.max_connections = 1024;
  if (argc > 2) o.loop_threads = static_cast<size_t>(std::atoi(argv[2]));
  net::Router router = http_api::build_router(ctx);
  router.get("/api/bench", [](net::ServerRequest&) {
    return net::ServerResponse::json({{"ok", true}, {"service", "bench"}, {"items", {1, 2, 3}}});
  });
  net::Server server(std::move(router), o);
  auto port = server.start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "cannot listen: %s\n", port.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  worker::kill_child(*ctx);
  ctx->flush_deferred();
  return 0;
}
