#pragma once
// The program's one HTTP client (libcurl underneath). Every outgoing HTTP request goes through
// HttpClient: provider APIs, MCP, the worker protocol, the relay and updates.
//
// An HttpClient is a small immutable value holding its options; copies share them. Any thread may
// call send()/stream() on the same client at once: each call runs its own transfer and returns
// when the transfer has ended. No connection outlives a call, unless the client was built with
// ClientOptions::reuse_connections: then the client and its copies keep finished connections in
// one shared cache and the next call to the same server reuses one (HTTP keep-alive).
//
// Only http and https are spoken, also on redirects. A non-2xx status is no error: the Response
// carries it and the caller decides. Errors are display texts chosen so that a transient-error
// classifier can read them:
//   "error sending request for url (URL): DETAIL"   nothing of the final response head arrived
//                                                   (connect, DNS, TLS, send, time-out, ...)
//   "error decoding response body: DETAIL"           the head arrived, reading the body failed
//                                                   (reset, cut-off body, time-out, ...)
//   "error following redirect for url (URL): DETAIL" a redirect that may not or cannot be followed
//   "builder error for url (URL): DETAIL"            a URL or request that cannot be sent at all
//   kCancelled                                       the caller's stop_token was triggered
// A time-out's DETAIL contains "timed out", a refused connection "connection refused", a reset
// connection "connection reset", a body cut short "incomplete message".
//
// Responses may be compressed on the wire: the client advertises the encodings that libcurl can
// decode and hands out decoded bytes, chunk by chunk as they arrive (so streaming still works).
// The Content-Encoding / Content-Length headers then describe the wire form, not the body.
// A caller that wants the raw wire bytes sends its own "Accept-Encoding: identity".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace net {

// The error text of a call ended through its stop_token.
inline constexpr std::string_view kCancelled = "request cancelled";

struct Header {
  std::string name{};
  std::string value{};
};

struct Request {
  std::string method = "GET";  // sent as written; "HEAD" reads no body
  std::string url{};
  std::vector<Header> headers{};  // sent as given; no User-Agent unless listed here
  std::string body{};             // sent when non-empty, and always (maybe empty) for POST/PUT/PATCH
};

struct Response {
  int status = 0;
  std::string reason{};           // "OK" of "HTTP/1.1 200 OK"; empty for HTTP/2
  std::vector<Header> headers{};  // of the final response only, in arrival order
  std::string body{};             // empty from stream(): the body went to on_chunk
  std::string url{};              // the URL that answered (differs from the request's after redirects)

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct ClientOptions {
  // One deadline per call, from the start of connecting until the end of the body, redirects
  // included. 0 = none.
  std::chrono::milliseconds timeout{0};
  // The longest silence a call accepts: when no byte (of the head or the body) arrives for this
  // long, the call fails with a time-out ("... timed out (no data for N ms)"). Meant for streamed
  // answers, which may run long but must not stall. 0 = none.
  std::chrono::milliseconds idle_timeout{0};
  // Per connection attempt. 0 = libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Bypass every proxy (for loopback servers). Otherwise proxies come from the environment
  // (http_proxy, https_proxy, all_proxy, no_proxy), as libcurl reads them.
  bool no_proxy = false;
  // Redirects followed per call; 0 = none (a 3xx is then returned as the response).
  int max_redirects = 10;
  // Request headers (names compared case-insensitively) that are credentials: removed for the rest
  // of the call once a redirect leaves the origin (scheme, host and port) of the previous hop.
  std::vector<std::string> credential_headers = {"authorization", "x-api-key", "x-goog-api-key", "cookie",
                                                 "proxy-authorization"};
  // Keep connections open between calls (see above): for a client that sends many small
  // requests to one server, such as an event forwarder.
  bool reuse_connections = false;
};

class HttpClient {
 public:
  // A client with the default options.
  HttpClient();

  // Fails only on options that make no sense (negative durations or redirect count) or when
  // libcurl cannot be initialised.
  static Result<HttpClient> build(ClientOptions options = {});

  const ClientOptions& options() const { return *options_; }

  // Sends the request and reads the whole body.
  Result<Response> send(const Request& request, std::stop_token stop = {}) const;

  // Sends the request and hands out the body as it arrives. on_head is called once, with the final
  // response's status, reason and headers (redirects are followed first); then on_chunk for each
  // piece of the body. Either may return false to end the transfer: the result is then the head,
  // without body, and no error. Both run on the calling thread. Either may be empty (an empty
  // on_chunk discards the body).
  Result<Response> stream(const Request& request, std::function<bool(const Response& head)> on_head,
                          std::function<bool(std::string_view chunk)> on_chunk,
                          std::stop_token stop = {}) const;

  // The same for a request the caller is done with: it is moved in, not copied (a provider's
  // request may carry pictures of tens of MB).
  Result<Response> send(Request&& request, std::stop_token stop = {}) const;
  Result<Response> stream(Request&& request, std::function<bool(const Response& head)> on_head,
                          std::function<bool(std::string_view chunk)> on_chunk,
                          std::stop_token stop = {}) const;

 private:
  struct ConnectionCache;
  explicit HttpClient(std::shared_ptr<const ClientOptions> options, std::shared_ptr<ConnectionCache> cache = {})
      : options_(std::move(options)), cache_(std::move(cache)) {}

  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<ConnectionCache> cache_;  // set with reuse_connections
};

// Opens and initialises libcurl now rather than on the first request (blocks while it does).
// Starts do not call it: the first request loads the library.
void preload();

}  // namespace net
