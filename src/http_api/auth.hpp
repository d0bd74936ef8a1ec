#pragma once
// The request gate of the local HTTP API: which credentials a request needs and the middleware
// that enforces them in front of every route.
//
// check_auth is the pure decision on the client key and the access password. auth is the
// middleware that applies it to each request with a fresh copy of the configuration (a changed
// key takes effect with the next request) and answers refusals itself. Both are safe from any
// thread; the gate keeps no state between requests.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// Wrong access passwords, counted per peer address and over all peers together, so that a
// holder of the client key cannot guess the password at the speed of the server. A peer may fail
// kPeerFailures times within kWindow; the next failure locks it for kFirstLock, and each further
// lock of a peer that has not since given the right password lasts twice as long (at most
// kLongestLock). All peers together may fail kAllFailures times within kWindow, with the same
// growing locks for everyone. While locked, every password attempt of the peer (the right one
// too) is refused with 429 before the password is compared. Any thread.
class PasswordGuard {
 public:
  static constexpr int kPeerFailures = 10;
  static constexpr int kAllFailures = 50;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstLock{60};
  static constexpr std::chrono::seconds kLongestLock{3600};
  // Peers remembered at once; past it, peers with nothing pending are forgotten first, and a
  // full table makes every further peer count against the overall limit only.
  static constexpr size_t kMaxPeers = 4096;

  struct Lock {
    std::chrono::seconds retry_after{0};  // whole seconds, at least 1
    bool all = false;                     // the overall lock, not the peer's own
  };
  // The lock that holds `peer` now, if any.
  std::optional<Lock> locked(std::string_view peer);
  // A wrong password from `peer`; the lock this failure starts, if it starts one.
  std::optional<Lock> failed(std::string_view peer);
  // The right password from `peer`: its own count starts again.
  void passed(std::string_view peer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Count {
    Clock::time_point window_start{};
    int failures = 0;
    int locks = 0;  // locks in a row without a right password
    Clock::time_point locked_until{};
  };
  static std::optional<Lock> count_failure(Count& c, int limit, Clock::time_point now);
  std::mutex mu_;
  std::map<std::string, Count, std::less<>> peers_;
  Count all_;
};

// Where the gate's refusals go: records of the refusal's action with the request path as target,
// cut to kRefusalTargetChars characters. A peer's first refusal of one kind (action and `kind`,
// e.g. the reason) is recorded at once; its further refusals of that kind within the next
// `window` are counted and written as one record (the count in the detail, {"count": n, ...},
// with the actor, target and detail of the latest of them) when the window has passed, so that a
// flood of bad requests costs about one write a second per peer instead of one each. A refusal
// that comes after its window with a count still unwritten ends that count in its own record.
// Any thread; the counting thread starts with the first counted refusal; the destructor writes
// what is still counted.
class AuthFailures {
 public:
  static constexpr size_t kRefusalTargetChars = 256;

  explicit AuthFailures(std::shared_ptr<state::Ctx> ctx,
                        std::chrono::milliseconds window = std::chrono::seconds(1));
  ~AuthFailures();
  AuthFailures(const AuthFailures&) = delete;
  AuthFailures& operator=(const AuthFailures&) = delete;

  // An "http.auth_failed" refusal with {"reason": reason}.
  void refused(std::string_view peer, std::string_view actor, std::string_view target,
               std::string_view reason);
  // Any refusal: `detail` is a JSON object; refusals that differ only in parts of the detail
  // outside `kind` fold into one count.
  void refused(std::string_view peer, std::string_view actor, std::string_view action,
               std::string_view target, const nlohmann::json& detail, std::string_view kind);

  PasswordGuard& passwords() { return passwords_; }

 private:
  PasswordGuard passwords_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The comparable prefix of an address text, which a relayed client's permit is bound to:
// loopback addresses whole, the first three parts of a dotted IPv4 text, the first four
// colon-separated pieces of an IPv6 text, "unknown" for the empty text, anything else unchanged.
std::string ip_prefix(std::string_view ip);

// The canonical text of an IPv4 or IPv6 address (dotted decimal; IPv6 compressed, lower case),
// or nullopt when `ip` is neither.
std::optional<std::string> canonical_ip(std::string_view ip);

// The gate, on a request's head (a net::Router gate, see build_router: it runs once, before the
// body is read, so that a refused request costs the server none of it), in this order: the key and the
// password (check_auth; 503 unaudited, 401 audited; a password attempt of a peer that the
// PasswordGuard holds locked is answered 429 with "retry-after" first, and each lock is audited
// once as "http.auth_locked"), then for requests the relay client marks
// ("x-qav-via: relay") the relay's path rules (chat routes only, the debug and QR routes never),
// the client address against its permit prefix, the channel signature and the replay check
// (while the channel guard is on), then the IP block list (the verified relayed client's
// address, else the connection's peer), then the "http.request" record (every admitted request
// but the open health check). Refusals are JSON errors, audited through `failures` with the
// caller's actor; nullopt admits the request. Paths are compared as they came, never decoded, so
// that no spelling of a path reaches past a rule that names it.
std::optional<net::ServerResponse> gate(state::Ctx& ctx, AuthFailures& failures, net::ServerRequest& head);

// The middleware after the gate: a relayed request's answer passes only as JSON or text (else
// 415, audited), checked as it comes when it comes later.
net::ServerResponse relay_text_only(AuthFailures& failures, net::ServerRequest& req, const net::Next& next);

// Both as one middleware, for a router that runs the gate only once the body is in.
net::ServerResponse auth(state::Ctx& ctx, AuthFailures& failures, net::ServerRequest& req,
                         const net::Next& next);

}  // namespace http_api
