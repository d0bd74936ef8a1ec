// The QAV side of bench/api_bench.sh: the local HTTP API's router (its gate and audit records
// on) with one small JSON route added, on 127.0.0.1, in a temporary data directory. Prints its
// port on the first line and serves until standard input ends.
//
//   bench_api_serve <data dir> [loop threads]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "config/config.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_api_serve <data dir> [loop threads]\n");
    return 2;
  }
  auto ctx = state::Ctx::load_from(argv[1]);
  {
    auto c = ctx->config.lock();
    c->client_key = "qav_benchkey";
    c->access_password = "pw";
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
  ctx->flush_deferred();
  return 0;
}
