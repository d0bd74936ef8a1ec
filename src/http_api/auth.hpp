#pragma once
// The request gate of the local HTTP API: which credentials a request needs and the middleware
// that enforces them in front of every route.
//
// check_auth is the pure decision on the client key and the access password. auth is the
// middleware that applies it to each request with a fresh copy of the configuration (a changed
// key takes effect with the next request) and answers refusals itself. Both are safe from any
// thread; the gate keeps no state between requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.hpp"

namespace config {
struct Config;
}
namespace state {
class Ctx;
}

namespace http_api {

// The decision on a request's credentials: 0 (pass), 401 (wrong or missing key or password) or
// 503 (no client key configured). "/api/health" needs nothing; "/mcp" and the "/v1/" paths need
// the client key only; every other path also needs the access password while it is enabled.
// Secrets are compared in constant time.
uint16_t check_auth(const config::Config& cfg, std::string_view path, std::string_view bearer,
                    std::string_view query_key, std::string_view password);

// The audit actor of a caller presenting `key`: "agent:" and eight hex digits of the key's
// SHA-256 digest, so that callers stay apart in the log without any of the key being written
// there; "agent:unknown" for a key of at most four characters (none, in particular).
std::string actor_of(std::string_view key);

// The credentials a request presents; each empty when absent.
struct Credentials {
  std::string bearer;     // "Authorization: Bearer <token>" (scheme exact, one blank)
  std::string query_key;  // the first "key=" piece of the raw query, not percent-decoded
  std::string password;   // "x-access-password"
};
Credentials credentials_of(const net::ServerRequest& req);

// The gate as a net::Router middleware (see build_router). It refuses a request that
// check_auth does not pass: 503 with a JSON error when no client key is configured, 401 with a
// JSON error and an "http.auth_failed" audit record for a wrong key or password. A passing
// request goes on to `next`.
net::ServerResponse auth(state::Ctx& ctx, net::ServerRequest& req, const net::Next& next);

}  // namespace http_api
