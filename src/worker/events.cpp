#include "worker/events.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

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

namespace {

// One event as the sink reads it: {"name", "payload"} in this order.
std::string event_message(const Event& ev) {
  return fmt::format("{{\"name\":{},\"payload\":{}}}", util::json::dump(Json(ev.name)), util::json::dump(ev.payload));
}

}  // namespace

void forward_events(EventQueue& queue, const std::string& url, const std::string& token, std::stop_token stop,
                    std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.no_proxy = true;
  options.max_redirects = 0;
  options.reuse_connections = true;
  auto built = net::HttpClient::build(options);
  const net::HttpClient client = built ? *built : net::HttpClient();
  std::optional<std::string> carried;  // taken off the queue but left out of the last batch
  std::vector<std::string> batch;
  for (;;) {
    if (!carried) {
      auto ev = queue.recv(stop);
      if (!ev) break;
      if (url.empty()) continue;
      carried = event_message(*ev);
    }
    // What has queued up while the last request was out goes in one request, in order.
    batch.clear();
    batch.push_back(std::move(*carried));
    carried.reset();
    size_t bytes = batch.front().size();
    while (bytes < kBatchBytes) {
      auto ev = queue.try_recv();
      if (!ev) break;
      std::string m = event_message(*ev);
      if (bytes + m.size() + 1 > kBatchBytes) {
        carried = std::move(m);
        break;
      }
      bytes += m.size() + 1;
      batch.push_back(std::move(m));
    }
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{std::string(kTokenHeader), token}, {"content-type", "application/json"}};
    if (batch.size() == 1) {
      req.body = std::move(batch.front());
    } else {
      req.body.reserve(bytes + 2);
      req.body.push_back('[');
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i) req.body.push_back(',');
        req.body += batch[i];
      }
      req.body.push_back(']');
    }
    (void)client.send(req, stop);
    if (stop.stop_requested()) break;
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

bool well_formed(const Json& ev) {
  if (!ev.is_object()) return false;
  auto name = ev.find("name");
  return name != ev.end() && name->is_string() && ev.contains("payload");
}

void deliver(state::Ctx& ctx, const Json& ev) {
  const auto& n = ev.at("name").get_ref<const std::string&>();
  if (n == "usage-sync") {
    sync_usage(ctx, ev.at("payload"));
  } else {
    ctx.events.emit(n, ev.at("payload"));
  }
}

// The body is one event, or a list of events delivered in their order; a list with a bad entry
// is refused whole, so nothing of it is delivered twice when it is sent again.
net::ServerResponse receive(state::Ctx& ctx, const std::string& token, net::ServerRequest& req) {
  auto given = req.headers.text(kTokenHeader);
  if (!given || !security::constant_time_equal(*given, token)) return net::ServerResponse::empty(401);
  const Json& body = *req.json;
  if (body.is_array()) {
    for (const auto& ev : body)
      if (!well_formed(ev)) return net::ServerResponse::empty(400);
    for (const auto& ev : body) deliver(ctx, ev);
    return net::ServerResponse::empty(200);
  }
  if (!well_formed(body)) return net::ServerResponse::empty(400);
  deliver(ctx, body);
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
