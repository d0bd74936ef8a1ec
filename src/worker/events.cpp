#include "worker/events.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/usage.hpp"
#include "events/bus.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "worker/serve.hpp"

namespace worker {

using Json = nlohmann::json;

void forward_events(EventQueue& queue, const std::string& url, const std::string& token, std::stop_token stop,
                    std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.no_proxy = true;
  options.max_redirects = 0;
  options.reuse_connections = true;
  auto built = net::HttpClient::build(options);
  const net::HttpClient client = built ? *built : net::HttpClient();
  while (auto ev = queue.recv(stop)) {
    if (url.empty()) continue;
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{std::string(kTokenHeader), token}, {"content-type", "application/json"}};
    Json msg = Json::object();
    // Written in this order: name, then payload.
    req.body = fmt::format("{{\"name\":{},\"payload\":{}}}", util::json::dump(Json(ev->name)),
                           util::json::dump(ev->payload));
    (void)client.send(req, stop);
  }
}

namespace sink_parts {

std::optional<uint64_t> count_field(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// A malformed report changes nothing.
void sync_usage(state::Ctx& ctx, const Json& payload) {
  if (!payload.is_object()) return;
  auto session = payload.find("session");
  if (session == payload.end() || !session->is_string()) return;
  auto prompt = count_field(payload, "prompt_tokens");
  auto read = count_field(payload, "cache_read_tokens");
  auto write = count_field(payload, "cache_write_tokens");
  auto completion = count_field(payload, "completion_tokens");
  if (!prompt || !read || !write || !completion) return;
  auto known = payload.find("cache_known");
  ai::TokenUsage usage;
  usage.prompt_tokens = *prompt;
  usage.cache_read_tokens = *read;
  usage.cache_write_tokens = *write;
  usage.completion_tokens = *completion;
  usage.cache_known = known != payload.end() && known->is_boolean() && known->get<bool>();
  (void)state::record_usage(ctx, session->get<std::string>(), usage);
}

net::ServerResponse receive(state::Ctx& ctx, const std::string& token, net::ServerRequest& req) {
  auto given = req.headers.text(kTokenHeader);
  if (!given || !security::constant_time_equal(*given, token)) return net::ServerResponse::empty(401);
  const Json& body = *req.json;
  if (!body.is_object()) return net::ServerResponse::empty(400);
  auto name = body.find("name");
  auto payload = body.find("payload");
  if (name == body.end() || !name->is_string() || payload == body.end()) return net::ServerResponse::empty(400);
  const std::string n = name->get<std::string>();
  if (n == "usage-sync") {
    sync_usage(ctx, *payload);
  } else {
    ctx.events.emit(n, *payload);
  }
  return net::ServerResponse::empty(200);
}

}  // namespace sink_parts

Result<std::string> start_event_sink(const std::shared_ptr<state::Ctx>& ctx) {
  auto& w = ctx->worker;
  if (const auto* url = w.event_sink_url.get()) return *url;
  const std::string token = w.token();
  std::weak_ptr<state::Ctx> weak = ctx;
  net::Router router;
  router.post(
      "/host-event",
      [weak, token](net::ServerRequest& req) {
        auto c = weak.lock();
        if (!c) return net::ServerResponse::empty(503);
        return sink_parts::receive(*c, token, req);
      },
      net::RouteOptions::json_body());
  net::ServerOptions options;
  options.name = "host-event";
  options.max_per_peer = 0;
  options.idle_timeout = std::chrono::hours(24);  // the worker's forwarder keeps one connection
  auto server = std::make_shared<net::Server>(std::move(router), options);
  auto port = server->start("127.0.0.1", 0);
  if (!port) return fail(port.error());
  w.sink.set(server);
  const std::string url = fmt::format("http://127.0.0.1:{}/host-event", *port);
  w.event_sink_url.set(url);
  return *w.event_sink_url.get();
}

}  // namespace worker
