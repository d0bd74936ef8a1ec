#include "net/http_types.hpp"

#include <fmt/format.h>

#include "net/url.hpp"

namespace net {

// --- Headers --------------------------------------------------------------------------------

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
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
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

size_t Headers::erase(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// --- PeerAddress, Request -------------------------------------------------------------------

std::string PeerAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string_view Request::header(std::string_view name) const {
  auto v = headers.get(name);
  return v ? *v : std::string_view{};
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// --- Response -------------------------------------------------------------------------------

Response Response::text(std::string body, int status) {
  Response r(status);
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(const nlohmann::json& value, int status) {
  Response r(status);
  r.headers.set("content-type", "application/json");
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::empty(int status) { return Response(status); }

Response Response::sse(std::shared_ptr<EventChannel> channel, std::stop_source stop,
                       StreamOptions options) {
  Response r(200);
  auto body = std::make_shared<StreamBody>();
  body->channel = std::move(channel);
  body->stop = std::move(stop);
  body->sse = true;
  body->options = std::move(options);
  r.stream = std::move(body);
  return r;
}

Response Response::sse(EventProducer producer, StreamOptions options) {
  Response r(200);
  auto body = std::make_shared<StreamBody>();
  body->event_producer = std::move(producer);
  body->sse = true;
  body->options = std::move(options);
  r.stream = std::move(body);
  return r;
}

Response Response::chunked(ChunkProducer producer, std::string content_type) {
  Response r(200);
  r.headers.set("content-type", std::move(content_type));
  auto body = std::make_shared<StreamBody>();
  body->chunk_producer = std::move(producer);
  r.stream = std::move(body);
  return r;
}

Response Response::chunked(std::shared_ptr<EventChannel> channel, std::stop_source stop,
                           std::string content_type, StreamOptions options) {
  Response r(200);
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

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace net
