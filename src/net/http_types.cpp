#include "net/http_types.hpp"

#include <atomic>

#include <fmt/format.h>

#include "net/url.hpp"
#include "util/json_writer.hpp"

namespace net {

// --- Headers --------------------------------------------------------------------------------

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_text_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::string_view> Headers::text(std::string_view name) const {
  auto v = get(name);
  if (!v || !is_text_value(*v)) return std::nullopt;
  return v;
}

std::string Headers::value(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return std::string(v ? *v : fallback);
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  // Room for a usual message's fields at once, not grown field by field.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  erase(name);
  add(std::move(name), std::move(value));
}

size_t Headers::erase(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// --- PeerAddress, ServerRequest -------------------------------------------------------------------

std::string PeerAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string_view ServerRequest::header(std::string_view name) const {
  auto v = headers.get(name);
  return v ? *v : std::string_view{};
}

std::string_view ServerRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<std::string> ServerRequest::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// --- ServerResponse -------------------------------------------------------------------------------

ServerResponse ServerResponse::text(std::string body, int status) {
  ServerResponse r(status);
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(const nlohmann::json& value, int status) {
  ServerResponse r(status);
  r.headers.add("content-type", "application/json");
  // Dumped into this thread's scratch room (the bytes of dump(), invalid UTF-8 replaced), then
  // copied at its size: one allocation at most, where the body growing as it is written takes
  // one per doubling. A big body takes the room along rather than have it kept.
  constexpr size_t kKeptRoom = 64 * 1024;
  thread_local std::string scratch;
  scratch.clear();
  util::json::dump_compact_into(scratch, value);
  if (scratch.size() > kKeptRoom) {
    r.body = std::move(scratch);
  } else {
    r.body.assign(scratch);
  }
  return r;
}

ServerResponse ServerResponse::json_literal(const util::json::Obj& value, int status) {
  // Written through the writer's own buffer: a small body is appended once, at its size.
  ServerResponse r(status);
  r.headers.add("content-type", "application/json");
  value.write(r.body);
  return r;
}

ServerResponse ServerResponse::empty(int status) { return ServerResponse(status); }

struct Reply::State {
  std::function<void(ServerResponse)> deliver;
  std::atomic<bool> sent{false};
  ~State() {
    if (!sent.exchange(true)) deliver(ServerResponse::text("Internal Server Error", 500));
  }
};

Reply::Reply(std::function<void(ServerResponse)> deliver) : s_(std::make_shared<State>()) {
  s_->deliver = std::move(deliver);
}

void Reply::operator()(ServerResponse res) const {
  if (!s_->sent.exchange(true)) s_->deliver(std::move(res));
}

ServerResponse ServerResponse::later(std::function<void(Reply)> start) {
  ServerResponse r(200);
  r.pending = std::move(start);
  return r;
}

ServerResponse ServerResponse::sse(std::shared_ptr<EventChannel> channel, std::stop_source stop,
                       StreamOptions options) {
  ServerResponse r(200);
  auto body = std::make_shared<StreamBody>();
  body->channel = std::move(channel);
  body->stop = std::move(stop);
  body->sse = true;
  body->options = std::move(options);
  r.stream = std::move(body);
  return r;
}

ServerResponse ServerResponse::sse(EventProducer producer, StreamOptions options) {
  ServerResponse r(200);
  auto body = std::make_shared<StreamBody>();
  body->event_producer = std::move(producer);
  body->sse = true;
  body->options = std::move(options);
  r.stream = std::move(body);
  return r;
}

ServerResponse ServerResponse::chunked(ChunkProducer producer, std::string content_type) {
  ServerResponse r(200);
  r.headers.set("content-type", std::move(content_type));
  auto body = std::make_shared<StreamBody>();
  body->chunk_producer = std::move(producer);
  r.stream = std::move(body);
  return r;
}

ServerResponse ServerResponse::chunked(std::shared_ptr<EventChannel> channel, std::stop_source stop,
                           std::string content_type, StreamOptions options) {
  ServerResponse r(200);
  r.headers.set("content-type", std::move(content_type));
  auto body = std::make_shared<StreamBody>();
  body->channel = std::move(channel);
  body->stop = std::move(stop);
  body->options = std::move(options);
  r.stream = std::move(body);
  return r;
}

// --- helpers --------------------------------------------------------------------------------

std::string sse_event(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + id.size() + 24);
  if (!event.empty()) out.append("event: ").append(event).push_back('\n');
  if (!id.empty()) out.append("id: ").append(id).push_back('\n');
  size_t start = 0;
  while (true) {
    size_t end = data.find_first_of("\r\n", start);
    std::string_view line =
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.append("data: ").append(line).push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out.push_back('\n');
  return out;
}


}  // namespace net
