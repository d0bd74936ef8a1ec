#include "worker/events.hpp"

#include <fmt/format.h>

#include <algorithm>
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
#include "util/json_reader.hpp"
#include "worker/serve.hpp"

namespace worker {

using Json = nlohmann::json;

namespace {

// The event's name as a JSON string; names are plain kebab-case words, others are escaped.
void append_name(std::string& out, const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += util::json::dump(Json(name));
    return;
  }
  out += '"';
  out += name;
  out += '"';
}

// One event as the sink reads it: {"name", "payload"} in this order.
void append_message(std::string& out, const Event& ev) {
  out += "{\"name\":";
  append_name(out, ev.name);
  out += ",\"payload\":";
  out += ev.payload;
  out += '}';
}

}  // namespace

void forward_events(EventQueue& queue, const std::string& url, const std::string& token, std::stop_token stop,
                    std::chrono::milliseconds timeout) {
  // The client is made with the first event, not at the start: making it loads the HTTP
  // library, which would compete with the worker's first answers to its host.
  std::optional<net::HttpClient> client;
  std::optional<Event> carried;  // taken off the queue but left out of the last batch
  std::string body;
  for (;;) {
    if (!carried) {
      carried = queue.recv(stop);
      if (!carried) break;
      if (url.empty()) {
        carried.reset();
        continue;
      }
    }
    // What has queued up while the last request was out goes in one request, in order: the
    // messages are written straight into the body, "[m1,m2,...]", or "m1" for one alone.
    body.clear();
    body.push_back('[');
    append_message(body, *carried);
    carried.reset();
    size_t count = 1;
    while (body.size() < kBatchBytes) {
      auto ev = queue.try_recv();
      if (!ev) break;
      const size_t before = body.size();
      body.push_back(',');
      append_message(body, *ev);
      if (body.size() + 1 > kBatchBytes) {
        body.resize(before);
        carried = std::move(ev);
        break;
      }
      ++count;
    }
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{std::string(kTokenHeader), token}, {"content-type", "application/json"}};
    if (count == 1) {
      req.body.assign(body, 1);
    } else {
      body.push_back(']');
      req.body = body;
    }
    if (!client) {
      net::ClientOptions options;
      options.timeout = timeout;
      options.no_proxy = true;
      options.max_redirects = 0;
      options.reuse_connections = true;
      auto built = net::HttpClient::build(options);
      client = built ? *built : net::HttpClient();
    }
    (void)client->send(req, stop);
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

// One event of a message, its payload as it stands in the body.
struct Incoming {
  std::string name;
  std::string_view payload;
};

// Walks text that util::json::check_text has accepted: it only has to find where each value
// ends. Every step stays inside the text even so.
struct Scan {
  const char* p;
  const char* end;

  bool at(char c) const { return p < end && *p == c; }
  void blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  void string() {  // at the opening quote
    ++p;
    while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
    if (p < end) ++p;
  }
  void value() {
    if (at('"')) return string();
    if (at('{') || at('[')) {
      size_t depth = 0;
      while (p < end) {
        const char c = *p;
        if (c == '"') {
          string();
          continue;
        }
        ++p;
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return;
      }
      return;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
  }
};

// The text of a JSON string token (quotes included).
std::string string_of(std::string_view token) {
  if (token.size() >= 2 && token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  auto v = util::json::parse_limited(token, 1);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The events of a message body, cut out of its text without building a tree of their payloads.
// Fails with the parser's reason when the body is not JSON; `shaped` tells whether it is one
// event or a list of events, each an object with a string "name" and a "payload" (the last of
// repeated keys counts, as when the body is read into a value).
struct Message {
  util::json::Text text;  // the payloads point into it
  std::vector<Incoming> events;
  bool shaped = true;
};

Result<Message> read_message(std::string_view body) {
  Message m;
  m.text = util::json::Text::copy(body);
  if (auto ok = util::json::check_text(m.text, util::json::kOutsideDepth); !ok) return fail(std::move(ok.error().message));
  const std::string_view all = m.text.view();
  Scan s{all.data(), all.data() + all.size()};
  auto one = [&] {
    if (!s.at('{')) {
      m.shaped = false;
      s.value();
      return;
    }
    ++s.p;
    std::optional<std::string> name;
    std::optional<std::string_view> payload;
    for (;;) {
      s.blanks();
      if (!s.at('"')) break;  // "}" of an empty object
      const char* k = s.p;
      s.string();
      const std::string key = string_of(std::string_view(k, static_cast<size_t>(s.p - k)));
      s.blanks();
      ++s.p;  // ':'
      s.blanks();
      const char* v = s.p;
      s.value();
      const std::string_view text(v, static_cast<size_t>(s.p - v));
      if (key == "name") {
        name = text.starts_with('"') ? std::optional<std::string>(string_of(text)) : std::nullopt;
      } else if (key == "payload") {
        payload = text;
      }
      s.blanks();
      if (!s.at(',')) break;
      ++s.p;
    }
    s.blanks();
    if (s.at('}')) ++s.p;
    if (!name || !payload) {
      m.shaped = false;
    } else if (m.shaped) {
      m.events.push_back(Incoming{std::move(*name), *payload});
    }
  };
  s.blanks();
  if (s.at('[')) {
    ++s.p;
    for (;;) {
      s.blanks();
      if (s.at(']') || s.p >= s.end) break;
      one();
      s.blanks();
      if (!s.at(',')) break;
      ++s.p;
    }
  } else {
    one();
  }
  return m;
}

// The payload goes on as the text it came in: the front ends write events out as text anyway.
void deliver(state::Ctx& ctx, const Incoming& ev) {
  if (ev.name == "usage-sync") {
    if (auto payload = util::json::parse_limited(ev.payload, util::json::kOutsideDepth)) sync_usage(ctx, *payload);
  } else {
    ctx.events.emit_text(ev.name, ev.payload);
  }
}

// The body is one event, or a list of events delivered in their order; a list with a bad entry
// is refused whole, so nothing of it is delivered twice when it is sent again. The body is
// checked as the server checks the JSON bodies of its routes (415, 400 with a reason; the router
// answers 413 for a body over the limit), before the token.
net::ServerResponse receive(state::Ctx& ctx, const std::string& token, net::ServerRequest& req) {
  auto type = req.headers.get("content-type");
  if (!type || !net::is_json_content_type(*type)) return net::ServerResponse::text(std::string(net::kExpectedJsonText), 415);
  auto message = read_message(req.body);
  if (!message) return net::ServerResponse::text("Failed to parse the request body as JSON: " + message.error(), 400);
  auto given = req.headers.text(kTokenHeader);
  if (!given || !security::constant_time_equal(*given, token)) return net::ServerResponse::empty(401);
  if (!message->shaped) return net::ServerResponse::empty(400);
  for (const auto& ev : message->events) deliver(ctx, ev);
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
      net::RouteOptions::max_body(net::kDefaultBodyLimit));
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
