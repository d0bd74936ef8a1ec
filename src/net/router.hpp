#pragma once
// The request router of net::Server: middleware around a table of routes.
//
// Dispatch of one request (Router::handle):
//  0. Gates, in the order added, see the request's head (method, target, header fields, peer)
//     once, before a byte of its body is read (the server runs them as soon as the head is in,
//     Router::admit): the first that answers refuses the request, whose body is then never read
//     and which reaches no middleware and no route.
//  1. Middleware, in the order added (the first added is the outermost), sees the whole request
//     (method, path, headers, body, peer) before routing and either answers it itself or calls
//     `next`, which runs the rest; it may also look at or change the answer `next` returned.
//  2. The path (not the query) is matched exactly and case-sensitively against the patterns; a
//     trailing slash makes a different path. A pattern is literal text where a segment written
//     "{name}" matches one non-empty path segment, handed to the handler percent-decoded in
//     req.params["name"]. When several patterns match, the most specific wins: going segment by
//     segment, a literal beats a parameter. A parameter is always a whole segment: a path like
//     "/v1beta/models/gemini:generateContent" matches "/v1beta/models/{model}" with
//     model = "gemini:generateContent"; the handler checks the suffix.
//  3. No pattern matches: the not-found handler (default: 404 with an empty body).
//  4. The pattern matches but has no route for the method: the method-not-allowed handler
//     (default: 405 with an empty body and "allow: GET,HEAD,POST", the pattern's methods in
//     registration order, HEAD right after GET). A GET route also answers HEAD unless a HEAD route
//     exists; the handler runs as for GET and the server leaves the body off.
//  5. A parameter that does not decode to UTF-8: 400 "Invalid URL: Invalid UTF-8 in `name`".
//  6. A route with RouteOptions::json gets its body checked and parsed (json_body(), below) and
//     the value put in req.json; the first failing check answers and the handler is not called.
//     A route without it answers 413 when the body was over the limit.
//  7. The handler runs. An exception from a handler or a middleware becomes 500 with the text
//     "Internal Server Error" and is logged; the server keeps serving.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.hpp"

namespace net {

using Handler = std::function<ServerResponse(ServerRequest&)>;
using Next = std::function<ServerResponse(ServerRequest&)>;
using Middleware = std::function<ServerResponse(ServerRequest&, const Next& next)>;
// Sees a request's head, its body not read yet (empty): an answer refuses it, nullopt lets it on.
using Gate = std::function<std::optional<ServerResponse>(ServerRequest& head)>;
// Gets the request and the value of the "allow" header it would send.
using MethodNotAllowedHandler = std::function<ServerResponse(ServerRequest&, const std::string& allow)>;

// 2 MiB, the common body limit of JSON routes.
inline constexpr size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct RouteOptions {
  // Body limit of this route; nullopt → the server's (ServerOptions::body_limit).
  std::optional<size_t> body_limit;
  // Check and parse a JSON body before the handler (see json_body()); the value lands in req.json.
  bool json = false;
  // A larger body limit for the requests whose head `trusted` accepts (method, path and header
  // fields: it runs before a byte of the body is read), such as those that carry a token: a
  // caller that has not shown it cannot make the server take in more than body_limit.
  std::function<bool(const ServerRequest& head)> trusted;
  size_t trusted_body_limit = 0;
  // With `json`: the raw body is let go as it is parsed (req.body is empty in the handler), so
  // that a large body is not held twice, as text and as tree, while the handler runs.
  bool take_body = false;

  // Shorthands (designated initializers that leave a field out draw -Wmissing-field-initializers
  // from GCC 12).
  static RouteOptions json_body(std::optional<size_t> limit = std::nullopt) {
    RouteOptions o;
    o.json = true;
    o.body_limit = limit;
    return o;
  }
  static RouteOptions max_body(size_t limit) {
    RouteOptions o;
    o.body_limit = limit;
    return o;
  }
  // These options, with bodies up to `limit` for the requests that `trusted` accepts.
  RouteOptions trusting(std::function<bool(const ServerRequest& head)> check, size_t limit) const {
    RouteOptions o = *this;
    o.trusted = std::move(check);
    o.trusted_body_limit = limit;
    return o;
  }
  // These options, the raw body let go once parsed (see take_body).
  RouteOptions taking_body() const {
    RouteOptions o = *this;
    o.take_body = true;
    return o;
  }
};

// Rejection texts of the body checks (plain text bodies), as clients of the API expect them.
inline constexpr std::string_view kExpectedJsonText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";

// True for "application/json" and "application/<anything>+json", parameters (charset) allowed,
// case-insensitive.
bool is_json_content_type(std::string_view content_type);

// The JSON body of a request, or the answer that refuses it, checked in this order:
//  - content type not JSON (only when `require_content_type`): 415 kExpectedJsonText;
//  - body over the limit: 413 kBodyTooLargeText;
//  - not well-formed JSON or text after the value: 400 "Failed to parse the request body as
//    JSON: " and the parser's message.
std::expected<nlohmann::json, ServerResponse> json_body(const ServerRequest& req,
                                                  bool require_content_type = true);
// json_body, the raw body let go before the tree is built (req.body is empty afterwards).
std::expected<nlohmann::json, ServerResponse> take_json_body(ServerRequest& req, bool require_content_type = true);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&);
  Router& operator=(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route. `method` is matched exactly ("GET", "POST", ...); `pattern` starts with "/".
  // Throws std::invalid_argument for a malformed pattern or an exact duplicate.
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                RouteOptions options = {});
  Router& get(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& post(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& put(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& patch(std::string_view pattern, Handler h, RouteOptions o = {});
  Router& del(std::string_view pattern, Handler h, RouteOptions o = {});

  // Adds a middleware around everything added so far and later (the first added is outermost).
  Router& use(Middleware middleware);
  // Adds a gate (step 0 above): a check that needs the head alone, such as credentials, so that
  // a request it refuses costs the server no body.
  Router& gate(Gate gate);
  // Replaces the default 404 (empty body).
  Router& fallback(Handler handler);
  // Replaces the default 405 (empty body, "allow" header).
  Router& method_not_allowed(MethodNotAllowedHandler handler);

  // The gates (unless the request has been through them), middleware, routing and the handler,
  // as described at the top of this file. Never throws.
  ServerResponse handle(ServerRequest& req) const;
  // Runs the gates on a request whose head is in, before its body is read: the refusal, if one
  // refuses it. Once per request: it marks the request (ServerRequest::admitted), and a marked
  // request goes through at once, here and in handle(). A gate that throws refuses with 500.
  std::optional<ServerResponse> admit(ServerRequest& head) const;

  // The body limit of the route that a request of this method and path would reach; nullopt
  // when that route sets none or no route matches (the server then uses its own limit).
  std::optional<size_t> body_limit_for(std::string_view method, std::string_view path) const;
  // The same for a request whose head has been read (its body not yet): the route's limit for
  // trusted requests when its check accepts this one.
  std::optional<size_t> body_limit_for(const ServerRequest& head) const;

  // The methods that the best-matching pattern of `path` answers, as the "allow" header lists
  // them; empty when no pattern matches.
  std::string allowed_methods(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
