#include "fakes/fake_server.hpp"

#include <stdexcept>

namespace fakes {

nlohmann::json RecordedRequest::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

net::ServerOptions FakeServer::fake_options() {
  net::ServerOptions o;
  o.name = "fake-http";
  // Stands in for outside services, whose every client in a test is this one loopback address.
  o.max_per_peer = 0;
  o.idle_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  o.stop_grace = std::chrono::seconds(2);
  o.stream_poll = std::chrono::milliseconds(20);
  return o;
}

FakeServer::FakeServer(net::ServerOptions options) : server_(std::move(options)) {
  server_.router().use([this](net::ServerRequest& req, const net::Next& next) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    r.query = req.query;
    r.headers = req.headers;
    r.body = req.body;
    r.peer = req.peer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    return next(req);
  });
}

FakeServer::~FakeServer() { stop(); }

FakeServer& FakeServer::on(std::string_view method, std::string_view pattern,
                           net::Handler handler, net::RouteOptions options) {
  server_.router().route(method, pattern, std::move(handler), options);
  return *this;
}

void FakeServer::start() {
  auto port = server_.start("127.0.0.1", 0);
  if (!port) throw std::runtime_error("fake server: " + port.error());
}

void FakeServer::stop() { server_.stop(); }

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> FakeServer::last_request() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace fakes
