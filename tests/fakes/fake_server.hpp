#pragma once
// A loopback HTTP server for tests, on net::Server: start it on 127.0.0.1 with a free port,
// register handlers, and look at the requests it received.
//
//   fakes::FakeServer fake;
//   fake.on("GET", "/ping", [](net::ServerRequest&) { return net::ServerResponse::text("pong"); });
//   fake.start();                       // throws std::runtime_error when it cannot listen
//   run_client(fake.base_url() + "/ping");
//   EXPECT_EQ(fake.requests().at(0).path, "/ping");
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_server.hpp"

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string path;
  std::map<std::string, std::string> query;
  net::Headers headers;
  std::string body;
  net::PeerAddress peer;

  std::string header(std::string_view name) const { return headers.value(name); }
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

class FakeServer {
 public:
  explicit FakeServer(net::ServerOptions options = fake_options());
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Short time-outs suited to tests.
  static net::ServerOptions fake_options();

  // Registers a handler (before start()).
  FakeServer& on(std::string_view method, std::string_view pattern, net::Handler handler,
                 net::RouteOptions options = {});
  net::Router& router() { return server_.router(); }

  // Starts on 127.0.0.1 with a free port; throws std::runtime_error on failure.
  void start();
  void stop();

  uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:PORT"
  std::string base_url() const { return server_.base_url(); }
  net::Server& server() { return server_; }

  // Every request that reached the server, in arrival order (recorded before routing, so
  // requests answered 404 or 405 are there too).
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  std::optional<RecordedRequest> last_request() const;
  // Requests whose path equals `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

 private:
  net::Server server_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace fakes
