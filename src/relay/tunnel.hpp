#pragma once
// The relay tunnel: a long poll to the user's relay service hands over one request at a time that
// a paired device sent to it; each is replayed to this machine's own HTTP API on the loopback
// address and its answer posted back to the relay, whole, or chunk by chunk for an event stream.
//
// run_loop is one background task of the desktop process, started and stopped with the HTTP API.
// It re-reads the relay settings every cycle (the configuration lock held only to copy them) and
// sends nothing while the relay base or the relay id is empty. Every request it receives runs on
// a detached thread of its own, at most Tuning::max_tasks at once: at the cap the loop waits
// before its next poll, so further requests wait at the relay. No request of the tunnel follows a
// redirect; replays bypass proxies.
//
// Failures are texts; none is retried. The loop and the request tasks write their lines to
// standard error ("[QAV] relay ...").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace relay {

inline constexpr size_t kMaxBody = 20 * 1024 * 1024;  // request and response bodies, one piece

// Limits and waits of the tunnel; tests shorten them.
struct Tuning {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds poll_timeout{30'000};
  std::chrono::milliseconds replay_timeout{30'000};
  // Chat turns with tools routinely outlast 30 s.
  std::chrono::milliseconds chat_replay_timeout{15 * 60'000};
  std::chrono::milliseconds post_timeout{15'000};
  std::chrono::milliseconds idle_wait{3'000};  // relay base or relay id empty
  std::chrono::milliseconds fail_wait{5'000};  // after a failed poll
  size_t max_body = kMaxBody;
  size_t max_poll_body = 32 * 1024 * 1024;
  size_t max_tasks = 32;
  // The port the API is bound to (it differs from the configured one when that was 0); 0: the
  // configured port.
  uint16_t api_port = 0;
};

// One request handed over by the relay service.
struct TunnelReq {
  std::string rid;
  std::string m = "GET";
  std::string p = "/";
  std::vector<std::pair<std::string, std::string>> h;
  std::string b;  // bytes
  std::string ip;
  std::string pfx;
  bool stream = false;
  // The poll body was over its cap: only "rid" was read, and the request is answered 413.
  bool too_large = false;
};

// Decodes the body of a 200 poll answer: JSON (else the parser's message), "b" strict Base64
// (else the decoder's message); a missing or mistyped key takes its default, a value of "h" that
// is no text becomes "". JSON that is no object gives every default; JSON nested deeper than
// util::json::kOutsideDepth fails.
Result<TunnelReq> decode_request(std::string_view body);

// "http://{host:port}" of the HTTP API, "0.0.0.0", "::" and "" meaning 127.0.0.1.
std::string loopback_base(std::string_view host, uint16_t port);

// The poll's "x-qav-bind": HMAC-SHA256 keyed with the client key over the bind label and the
// relay id, 64 lower-case hex digits.
std::string bind_proof(std::string_view client_key, std::string_view relay_id);

// A fresh relay id: 16 random bytes as 32 lower-case hex digits.
std::string gen_relay_id();

// The relay base as used: trimmed, every trailing "/" removed.
std::string trim_base(std::string_view base);

// Why a relay base (as trim_base leaves it) may not be used, or nullopt when it may: polls and
// answers carry the bind proof and relayed requests, so plain http is only for this machine.
// The empty base (no relay) is fine.
std::optional<std::string> base_refusal(std::string_view base);

// The HTTP clients of one loop instance, shared by its request tasks.
struct Clients {
  net::HttpClient poll;    // to the relay, the poll's deadline
  net::HttpClient post;    // to the relay, the answer's deadline
  net::HttpClient replay;  // to the local API
  net::HttpClient replay_chat;
  Tuning tuning;

  static Result<std::shared_ptr<const Clients>> build(const Tuning& tuning);
};

// One poll: nothing waiting (204), one request (200), or the failure text.
Result<std::optional<TunnelReq>> poll_once(const Clients& c, std::string_view base, std::string_view relay_id,
                                           std::string_view device, std::string_view bind, std::stop_token stop = {});

// Posts one JSON value to "{base}/relay/answer/{relay id}"; 400-599 fail.
Result<void> answer_post(const Clients& c, std::string_view base, std::string_view relay_id, const std::string& json,
                         std::stop_token stop = {});
Result<void> answer(const Clients& c, std::string_view base, std::string_view relay_id, std::string_view rid,
                    uint16_t status, std::optional<std::string_view> content_type, std::string_view body,
                    std::stop_token stop = {});
Result<void> answer_chunk(const Clients& c, std::string_view base, std::string_view relay_id, std::string_view rid,
                          uint64_t seq, std::string_view piece, bool last, std::stop_token stop = {});

// Replays one request to the API at host:port and posts its answer or chunks.
Result<void> serve_and_answer(const Clients& c, const std::shared_ptr<state::Ctx>& ctx, std::string base,
                              std::string relay_id, std::string host, uint16_t port, TunnelReq req);

// The poll loop; returns once `stop` fires (or when no HTTP client can be made). Request tasks it
// started run on to their end.
void run_loop(std::shared_ptr<state::Ctx> ctx, std::stop_token stop, Tuning tuning = {});

}  // namespace relay
