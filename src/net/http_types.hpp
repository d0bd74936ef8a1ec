#pragma once
// The request and response types of the HTTP server (net::Server, net::Router). No Beast or Asio
// in here, so that route code compiles fast.
//
// Streaming responses come in two forms:
//  - server-sent events (ServerResponse::sse): the body is fed from a util::Channel<std::string>
//    whose items are complete events ("data: ...\n\n", see sse_event()) written verbatim, each
//    as one chunk as soon as it arrives; a keep-alive comment goes out when no event was written
//    for a while; the body ends when the channel is closed and drained.
//  - a generic chunked body (ServerResponse::chunked) written by a producer callback on a
//    thread of the server's (not a loop thread) through a ChunkWriter, or fed from a channel like
//    the SSE form.
// Either way the server notices a client that goes away (a failed write, or while idle a poll of
// the socket for EOF/RST) and then requests stop on the producer's std::stop_source and closes
// the channel, so the producer can end its work.
//
// An answer that waits on another process comes later (ServerResponse::later): the handler
// returns at once and the answer is handed to a Reply from any thread, while the loop serves
// its other connections, with no thread of the server waiting for it.
#include "net/status.hpp"
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/channel.hpp"
#include "util/json_writer.hpp"

namespace net {

// Whether a header value reads as text: every byte visible ASCII or a tab.
bool is_text_value(std::string_view value);

// Header fields in arrival (or insertion) order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of `name` when it reads as text (is_text_value); a value that does not
  // counts as missing.
  std::optional<std::string_view> text(std::string_view name) const;
  // The first value of `name`, or `fallback`.
  std::string value(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  // Removes every field of that name; returns how many there were.
  size_t erase(std::string_view name);
  // Removes every field, keeping the room they took.
  void clear() { fields_.clear(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The other end of a TCP connection. An IPv4-mapped IPv6 address is given as plain IPv4.
struct PeerAddress {
  std::string ip;  // "127.0.0.1", "::1"
  uint16_t port = 0;
  // "127.0.0.1:5000", "[::1]:5000"
  std::string to_string() const;
};

enum class BodyStatus {
  complete,   // `body` holds the whole body (maybe empty)
  too_large,  // the body exceeded the limit and was not read; the connection closes after answering
};

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET", "HEAD", "POST"
  std::string target;  // the raw request target, e.g. "/api/x?y=1"
  std::string path;    // the target's path, not percent-decoded ("/" when empty)
  std::string raw_query;                      // the target's query, not decoded ("" when none)
  std::map<std::string, std::string> query;   // decoded query; of repeated names the first wins
  Headers headers;
  std::string body;
  BodyStatus body_status = BodyStatus::complete;
  size_t body_limit = 0;  // the limit in force when the body was read
  PeerAddress peer;
  unsigned version = 11;  // 10 or 11 (HTTP/1.x); 20 once the h2 adapter exists
  // The router's gates have seen its head (Router::admit) and are not run again.
  bool admitted = false;
  // Path parameters of the matched route, percent-decoded ("{id}" → params["id"]).
  std::map<std::string, std::string> params;
  // Routes with RouteOptions::json get their parsed body here before the handler runs.
  std::optional<nlohmann::json> json;
  // Free slots for middleware to hand values on to handlers (e.g. a resolved client address).
  std::map<std::string, std::string> attrs;
  // Fires when the server is stopping or the client has gone (hung up; on HTTP/2 reset its
  // stream), so long handlers can give up early. A hang-up is seen from about 50 ms into the
  // handler, within about 10 ms.
  std::stop_token stop;

  // The first value of a header, "" when absent.
  std::string_view header(std::string_view name) const;
  // A path parameter, "" when absent.
  std::string_view param(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
};

// --- streaming bodies -----------------------------------------------------------------------

using EventChannel = util::Channel<std::string>;
// Bytes of events the server takes from an EventProducer ahead of what the client has read: past
// them the producer's send() waits (and with it whatever it reads from, a provider's answer).
inline constexpr size_t kEventsAhead = 4 * 1024 * 1024;

// Writes pieces of a chunked body from a producer running on a thread of the server's.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Sends `data` as one chunk right away (an empty piece is skipped). False once the client is
  // gone or the server is stopping; stop_token() has fired by then and nothing more is sent.
  virtual bool write(std::string_view data) = 0;
  // Polls the socket without blocking: false when the peer closed or reset the connection (the
  // stop token then fires too).
  virtual bool client_connected() = 0;
  // Fires when the client goes away or the server stops.
  virtual std::stop_token stop_token() const = 0;
  // Ends the connection at once, without the final zero-length chunk: the client sees a
  // truncated body (test fakes use this to simulate a broken stream).
  virtual void abort() = 0;
};

// Runs on a thread of the server's own, not a loop thread, so it may block; the body ends (final
// chunk) when it returns.
using ChunkProducer = std::function<void(ChunkWriter&)>;
// Runs on a thread of the server's own beside the connection, not a loop thread, so it may
// block; its channel is closed when it returns. It must return soon after its stop token fires
// (the connection ends only after it has returned).
using EventProducer = std::function<void(EventChannel&, std::stop_token)>;

struct StreamOptions {
  // Written when nothing else was written for this long. SSE default: ServerOptions::sse_keepalive;
  // chunked default: none.
  std::optional<std::chrono::milliseconds> keepalive;
  // An SSE comment; the default is ":" and an empty line.
  std::string keepalive_text = ":\n\n";
};

struct StreamBody {
  // Exactly one source is set.
  std::shared_ptr<EventChannel> channel;  // items written verbatim
  std::stop_source stop;                  // requested when the client goes away / server stops
  EventProducer event_producer;           // the server makes the channel and runs it on a thread
  ChunkProducer chunk_producer;           // runs on a thread of its own with a ChunkWriter
  bool sse = false;                       // default content type, cache-control, keep-alive
  StreamOptions options;
};

struct ServerResponse;

// Sends the answer of a request whose handler answered ServerResponse::later. Any thread may
// call it, once (later calls are ignored); copies share the request. When every copy is
// dropped unanswered, the request is answered 500.
class Reply {
 public:
  explicit Reply(std::function<void(ServerResponse)> deliver);
  void operator()(ServerResponse res) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<StreamBody> stream;  // set → a streamed (chunked) body; `body` is ignored
  std::function<void(Reply)> pending;  // set → the answer comes later; everything else is ignored

  ServerResponse() = default;
  explicit ServerResponse(int status_code) : status(status_code) {}

  // "content-type: text/plain; charset=utf-8".
  static ServerResponse text(std::string body, int status = 200);
  // Compact JSON (object keys come out sorted), "content-type: application/json". Invalid
  // UTF-8 inside strings is replaced rather than thrown.
  static ServerResponse json(const nlohmann::json& value, int status = 200);
  // The same text from a literal (util/json_writer.hpp), without building a tree. A template,
  // so that a bare braced list still makes a tree rather than be ambiguous.
  template <std::same_as<util::json::Obj> O>
  static ServerResponse json(const O& value, int status = 200) {
    return json_literal(value, status);
  }
  // A status with an empty body.
  static ServerResponse empty(int status);

  // Server-sent events from a channel the caller feeds. `stop` is requested (and the channel
  // closed) when the client goes away or the server stops; closing the channel ends the body.
  static ServerResponse sse(std::shared_ptr<EventChannel> channel, std::stop_source stop = {},
                      StreamOptions options = {});
  // Server-sent events from a producer that the server runs beside the connection.
  static ServerResponse sse(EventProducer producer, StreamOptions options = {});
  // The answer comes later: once the handler has returned, the server calls `start` (on its
  // loop: it must not wait) with the Reply that sends the answer, from any thread. Middleware
  // that looks at answers sees this one before its answer exists.
  static ServerResponse later(std::function<void(Reply)> start);
  // A generic chunked body written by `producer` on a thread of its own.
  static ServerResponse chunked(ChunkProducer producer,
                          std::string content_type = "application/octet-stream");
  // A generic chunked body fed from a channel (items written verbatim, no keep-alive unless
  // `options.keepalive` is set).
  static ServerResponse chunked(std::shared_ptr<EventChannel> channel, std::stop_source stop,
                          std::string content_type, StreamOptions options = {});

  ServerResponse& with_header(std::string name, std::string value) & {
    headers.set(std::move(name), std::move(value));
    return *this;
  }
  ServerResponse&& with_header(std::string name, std::string value) && {
    headers.set(std::move(name), std::move(value));
    return std::move(*this);
  }

 private:
  static ServerResponse json_literal(const util::json::Obj& value, int status);
};

// Formats one server-sent event: optional "event:" and "id:" lines, one "data:" line per line of
// `data` ("\r\n", "\r" and "\n" all split lines), then an empty line.
std::string sse_event(std::string_view data, std::string_view event = {},
                      std::string_view id = {});


}  // namespace net
