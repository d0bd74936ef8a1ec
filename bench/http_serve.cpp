// The QAV side of bench/http_bench.sh: a net::Server on 127.0.0.1 with the two routes the
// benchmark loads, printing its port on the first line and serving until standard input ends.
//
//   GET /json    a small JSON answer, written at every request as QAV's routes write theirs
//   GET /fixed   the same bytes as a body kept ready, as nginx answers them: the server alone
//   GET /events  five server-sent events from a producer, then the end of the body
//
//   bench_http_serve [loop threads]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "net/http_server.hpp"
#include "util/json_writer.hpp"

int main(int argc, char** argv) {
  net::ServerOptions o;
  o.name = "bench";
  o.max_connections = 1024;
  if (argc > 1) o.loop_threads = static_cast<size_t>(std::atoi(argv[1]));
  net::Server server(o);
  server.router()
      .get("/json",
           [](net::ServerRequest&) {
             using util::json::Arr, util::json::Obj;
             return net::ServerResponse::json(Obj{{"ok", true}, {"service", "bench"}, {"items", Arr{1, 2, 3}}});
           })
      .get("/fixed",
           [](net::ServerRequest&) {
             static const std::string body = R"({"items":[1,2,3],"ok":true,"service":"bench"})";
             net::ServerResponse r;
             r.headers.add("content-type", "application/json");
             r.body = body;
             return r;
           })
      .get("/events", [](net::ServerRequest&) {
        return net::ServerResponse::sse([](net::EventChannel& ch, std::stop_token) {
          for (int i = 0; i < 5; ++i) ch.send(net::sse_event("{\"n\":" + std::to_string(i) + "}"));
        });
      });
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
  return 0;
}
