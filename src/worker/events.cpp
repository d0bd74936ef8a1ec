#include "worker/events.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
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
#include "util/task.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

namespace worker {

using Json = nlohmann::json;

void forward_events(EventQueue& queue, const std::string& url, const std::string& token, std::stop_token stop,
                    std::chrono::milliseconds timeout) {
  // The client is made with the first event, not at the start: making it loads the HTTP
  // library, which would compete with the worker's first answers to its host.
  std::optional<net::HttpClient> client;
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{std::string(kTokenHeader), token}, {"content-type", "application/json"}};
  for (;;) {
    // Everything that queued up while the last request was out goes in this one, in order
    // (the queue has written the messages out already); the last body's room is handed back.
    if (queue.take(req.body, stop) == 0) break;
    if (url.empty()) continue;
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

// What the sink keeps from one request to the next: a cutter with its room, and the lists of
// a message's events. One request at a time holds it.
struct Reader {
  util::json::ItemCutter cutter;
  std::vector<events::TextEvent> events;  // they point into the cutter's room or `names`
  std::deque<std::string> names;          // names that had escapes, decoded
};

class ReaderPool {
 public:
  std::unique_ptr<Reader> get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return std::make_unique<Reader>();
  }
  void put(std::unique_ptr<Reader> r) {
    std::lock_guard lock(mu_);
    if (free_.size() < 4) free_.push_back(std::move(r));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> free_;
};

// The events of a message body, cut out of its text in one reading, without building a tree of
// their payloads. Fails with the parser's reason when the body is not JSON; otherwise tells
// whether it is one event or a list of events, each an object with a string "name" and a
// "payload" (the last of repeated keys counts, as when the body is read into a value).
Result<bool> read_message(Reader& r, std::string_view body) {
  r.events.clear();
  r.names.clear();
  if (auto ok = r.cutter.cut(body, util::json::kOutsideDepth); !ok) return fail(std::move(ok.error().message));
  const auto& members = r.cutter.members();
  for (const auto& item : r.cutter.items()) {
    if (!item.object) return false;
    std::optional<std::string_view> name;
    std::optional<std::string_view> payload;
    for (uint32_t i = item.first; i < item.first + item.count; ++i) {
      const auto& m = members[i];
      if (m.key == "name") {
        name = m.text.starts_with('"') ? std::optional(m.text) : std::nullopt;
      } else if (m.key == "payload") {
        payload = m.text;
      }
    }
    if (!name || !payload) return false;
    std::string_view n = name->substr(1, name->size() - 2);
    if (n.find('\\') != std::string_view::npos) {
      auto v = util::json::parse_limited(*name, 1);
      r.names.push_back(v && v->is_string() ? v->get<std::string>() : std::string());
      n = r.names.back();
    }
    r.events.push_back(events::TextEvent{n, *payload});
  }
  return true;
}

// The worker's shell jobs as their events tell them: those still running when the worker ends
// are reported ended by the host.
void note_child_job(state::Ctx& ctx, std::string_view payload) {
  auto v = util::json::parse_limited(payload, util::json::kOutsideDepth);
  if (!v || !v->is_object()) return;
  const std::string id = v->value("job_id", "");
  const std::string phase = v->value("phase", "");
  if (id.empty()) return;
  auto jobs = ctx.worker.child_jobs.lock();
  if (phase == "started") {
    std::optional<std::string> session;
    if (auto s = v->find("session_id"); s != v->end() && s->is_string()) session = s->get<std::string>();
    jobs->insert_or_assign(id, std::pair{std::move(session), v->value("command", "")});
  } else if (phase == "done" || phase == "killed") {
    jobs->erase(id);
  }
}

// The events go on in order, their payloads as the text they came in (the front ends write
// events out as text anyway), all but "usage-sync" on the bus in runs.
void deliver(state::Ctx& ctx, std::span<const events::TextEvent> evs) {
  size_t from = 0;
  for (size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].name == "shell-job") note_child_job(ctx, evs[i].payload);
    if (evs[i].name != "usage-sync") continue;
    ctx.events.emit_texts(evs.subspan(from, i - from));
    if (auto payload = util::json::parse_limited(evs[i].payload, util::json::kOutsideDepth)) sync_usage(ctx, *payload);
    from = i + 1;
  }
  ctx.events.emit_texts(evs.subspan(from));
}

// The sink's messages on their way to the bus. The sink answers a message once it has read
// and accepted it; one thread puts the accepted messages on the bus in the order they came,
// so reading the next message overlaps delivering the last. A few accepted messages may wait
// (the next one waits for room), which keeps the worker's events in the worker's queue while
// the host is slow.
class Delivery {
 public:
  static constexpr size_t kWaiting = 1;

  explicit Delivery(std::weak_ptr<state::Ctx> ctx) : ctx_(std::move(ctx)) {}

  ReaderPool readers;

  // Queues an accepted message; false once closed.
  bool push(std::unique_ptr<Reader> r) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || waiting_.size() < kWaiting; });
    if (closed_) return false;
    waiting_.push_back(std::move(r));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // The delivering thread's loop: until closed and drained.
  void run() {
    for (;;) {
      std::unique_ptr<Reader> r;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        r = std::move(waiting_.front());
        waiting_.pop_front();
      }
      room_.notify_one();
      if (auto c = ctx_.lock()) deliver(*c, r->events);
      readers.put(std::move(r));
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  std::weak_ptr<state::Ctx> ctx_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Reader>> waiting_;
  bool closed_ = false;
};

// Ends the delivery when the sink's route goes (with the context's server).
struct DeliveryHandle {
  std::shared_ptr<Delivery> delivery;
  ~DeliveryHandle() {
    if (delivery) delivery->close();
  }
};

// The body is one event, or a list of events delivered in their order; a list with a bad entry
// is refused whole, so nothing of it is delivered twice when it is sent again. The body is
// checked as the server checks the JSON bodies of its routes (415, 400 with a reason; the router
// answers 413 for a body over the limit), before the token.
net::ServerResponse receive(const std::string& token, Delivery& delivery, net::ServerRequest& req) {
  auto type = req.headers.get("content-type");
  if (!type || !net::is_json_content_type(*type)) return net::ServerResponse::text(std::string(net::kExpectedJsonText), 415);
  auto reader = delivery.readers.get();
  auto shaped = read_message(*reader, req.body);
  auto refuse = [&](net::ServerResponse r) {
    delivery.readers.put(std::move(reader));
    return r;
  };
  if (!shaped) return refuse(net::ServerResponse::text("Failed to parse the request body as JSON: " + shaped.error(), 400));
  auto given = req.headers.text(kTokenHeader);
  if (!given || !security::constant_time_equal(*given, token)) return refuse(net::ServerResponse::empty(401));
  if (!*shaped) return refuse(net::ServerResponse::empty(400));
  if (!delivery.push(std::move(reader))) return net::ServerResponse::empty(503);
  return net::ServerResponse::empty(200);
}

}  // namespace sink_parts

Result<std::string> start_event_sink(const std::shared_ptr<state::Ctx>& ctx) {
  auto& w = ctx->worker;
  if (const auto* url = w.event_sink_url.get()) return *url;
  const std::string token = w.token();
  std::weak_ptr<state::Ctx> weak = ctx;
  auto delivery = std::make_shared<sink_parts::Delivery>(weak);
  auto handle = std::make_shared<sink_parts::DeliveryHandle>();
  handle->delivery = delivery;
  try {
    util::spawn("host-event-deliver", [delivery] { delivery->run(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  net::Router router;
  router.post(
      "/host-event",
      [token, handle](net::ServerRequest& req) { return sink_parts::receive(token, *handle->delivery, req); },
      // The worker's events may carry a picture or a session's messages: bodies beyond 2 MiB,
      // from the holder of the token only.
      net::RouteOptions::max_body(net::kDefaultBodyLimit)
          .trusting(
              [token](const net::ServerRequest& head) {
                auto given = head.headers.text(kTokenHeader);
                return given && security::constant_time_equal(*given, token);
              },
              kTrustedBodyLimit));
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
