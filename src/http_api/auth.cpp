#include "http_api/auth.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "security/hash.hpp"
#include "security/nonce.hpp"
#include "security/qavsign.hpp"
#include "state/device.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace http_api {

namespace {

using Json = nlohmann::json;

// What the gate reads of the configuration, without copying the whole record.
struct GateConfig {
  std::string client_key;
  std::optional<std::string> access_password;
  bool password_enabled = true;
  bool channel_guard = true;
  std::optional<std::string> device_key;
  std::optional<std::vector<std::string>> ip_blocklist;
};

// The gate's part of the configuration as it is now. Each thread keeps its last copy and copies
// again only when the record may have changed since, so that a changed key takes effect with the
// next request, while requests on several threads do not contend for the record's lock.
std::shared_ptr<const GateConfig> gate_config(config::Store& store) {
  struct Kept {
    uint64_t instance = 0, version = 0;
    std::shared_ptr<const GateConfig> cfg;
  };
  thread_local Kept kept;
  if (kept.cfg && kept.instance == store.instance() && kept.version == store.version()) return kept.cfg;
  store.with_version([&](const config::Config& c, uint64_t version) {
    kept.cfg = std::make_shared<const GateConfig>(GateConfig{c.client_key, c.access_password, c.password_enabled,
                                                             c.channel_guard, c.device_key, c.ip_blocklist});
    kept.instance = store.instance();
    kept.version = version;
  });
  return kept.cfg;
}

template <class C>
bool key_matches(const C& cfg, std::string_view bearer, std::string_view query_key) {
  return security::constant_time_equal(bearer, cfg.client_key) ||
         security::constant_time_equal(query_key, cfg.client_key);
}

template <class C>
uint16_t check_auth_of(const C& cfg, std::string_view path, std::string_view bearer, std::string_view query_key,
                       std::string_view password) {
  if (path == "/api/health") return 0;
  if (cfg.client_key.empty()) return 503;
  if (!key_matches(cfg, bearer, query_key)) return 401;
  if (path.starts_with("/v1/") || path == "/mcp") return 0;
  if (!cfg.password_enabled) return 0;
  if (!cfg.access_password) return 401;
  return security::constant_time_equal(password, *cfg.access_password) ? 0 : 401;
}

}  // namespace

uint16_t check_auth(const config::Config& cfg, std::string_view path, std::string_view bearer,
                    std::string_view query_key, std::string_view password) {
  return check_auth_of(cfg, path, bearer, query_key, password);
}

std::string actor_of(std::string_view key) {
  if (util::char_count(key) <= 4) return "agent:unknown";
  // A client sends the same key with every request: each thread keeps the last one's actor.
  thread_local std::string last_key, last_actor;
  if (!last_actor.empty() && security::constant_time_equal(key, last_key)) return last_actor;
  std::string actor = "agent:" + util::to_hex(security::bytes_of(security::sha256(key))).substr(0, 8);
  last_key.assign(key);
  last_actor = actor;
  return actor;
}

Credentials credentials_of(const net::ServerRequest& req) {
  Credentials c;
  if (auto a = req.headers.text("authorization"); a && a->starts_with("Bearer ")) {
    c.bearer = std::string(a->substr(7));
  }
  std::string_view q = req.raw_query;
  while (true) {
    const size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (piece.starts_with("key=")) {
      c.query_key = std::string(piece.substr(4));
      break;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (auto p = req.headers.text("x-access-password")) c.password = std::string(*p);
  return c;
}

// ---- Password guessing ------------------------------------------------------------------------

std::optional<PasswordGuard::Lock> PasswordGuard::count_failure(Count& c, int limit, Clock::time_point now) {
  if (now - c.window_start >= kWindow) {
    c.window_start = now;
    c.failures = 0;
  }
  if (++c.failures <= limit) return std::nullopt;
  const int doublings = std::min(c.locks, 6);
  c.locks += 1;
  const auto lasts = std::min<std::chrono::seconds>(kFirstLock * (1 << doublings), kLongestLock);
  c.locked_until = now + lasts;
  // The count starts again once the lock is over.
  c.failures = 0;
  c.window_start = c.locked_until;
  return Lock{lasts, false};
}

std::optional<PasswordGuard::Lock> PasswordGuard::locked(std::string_view peer) {
  const auto now = Clock::now();
  const auto left = [&](Clock::time_point until) {
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(until - now));
  };
  std::lock_guard lock(mu_);
  if (all_.locked_until > now) return Lock{left(all_.locked_until), true};
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.locked_until > now) return Lock{left(it->second.locked_until), false};
  return std::nullopt;
}

std::optional<PasswordGuard::Lock> PasswordGuard::failed(std::string_view peer) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) {
      // Forget peers whose window and lock are over but whose lock count may still matter
      // least: those that were never locked go first.
      std::erase_if(peers_, [&](const auto& p) {
        return p.second.locks == 0 && now - p.second.window_start >= kWindow;
      });
    }
    if (peers_.size() < kMaxPeers) it = peers_.emplace(std::string(peer), Count{now, 0, 0, {}}).first;
  }
  std::optional<Lock> started;
  if (it != peers_.end()) started = count_failure(it->second, kPeerFailures, now);
  if (auto all = count_failure(all_, kAllFailures, now)) {
    all->all = true;
    started = all;
  }
  return started;
}

void PasswordGuard::passed(std::string_view peer) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) peers_.erase(it);
}

// ---- Refusal records --------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

struct Refusal {
  std::string actor, action, target;
  Json detail;
  uint64_t count = 1;  // refusals this record stands for
};

void write_refusal(state::Ctx& ctx, const Refusal& r) {
  Json detail = r.detail.is_object() ? r.detail : Json::object();
  if (r.count > 1) detail["count"] = r.count;
  audit::record(ctx, r.actor, r.action, r.target, std::move(detail), false);
}

}  // namespace

struct AuthFailures::Shared {
  std::shared_ptr<state::Ctx> ctx;
  std::chrono::milliseconds window;

  // Refusals of one peer of one kind since `start`, not yet written.
  struct Window {
    Clock::time_point start;
    uint64_t unwritten = 0;
    std::string action;
    std::string actor, target;  // of the latest unwritten one
    Json detail;
  };
  // (peer, action and kind)
  using Key = std::pair<std::string, std::string>;

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<Key, Window> windows;
  std::optional<util::Task> counter;

  // Takes the windows that have passed (all of them with `all`), with their unwritten counts.
  std::vector<Refusal> take_due(Clock::time_point now, bool all) {
    std::vector<Refusal> due;
    for (auto it = windows.begin(); it != windows.end();) {
      if (!all && now - it->second.start < window) {
        ++it;
        continue;
      }
      if (it->second.unwritten > 0) {
        auto& w = it->second;
        due.push_back({std::move(w.actor), std::move(w.action), std::move(w.target), std::move(w.detail), w.unwritten});
      }
      it = windows.erase(it);
    }
    return due;
  }

  // The counting thread: writes each window's count once the window has passed.
  void run(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      if (windows.empty()) {
        cv.wait(lock, st, [&] { return !windows.empty(); });
        continue;
      }
      auto next = Clock::time_point::max();
      for (const auto& [key, w] : windows) next = std::min(next, w.start + window);
      if (Clock::now() < next) {
        cv.wait_until(lock, st, next, [] { return false; });
        continue;
      }
      auto due = take_due(Clock::now(), false);
      lock.unlock();
      for (const auto& r : due) write_refusal(*ctx, r);
      lock.lock();
    }
  }
};

AuthFailures::AuthFailures(std::shared_ptr<state::Ctx> ctx, std::chrono::milliseconds window)
    : shared_(std::make_shared<Shared>()) {
  shared_->ctx = std::move(ctx);
  shared_->window = window;
}

AuthFailures::~AuthFailures() {
  std::optional<util::Task> counter;
  {
    std::lock_guard lock(shared_->mu);
    counter = std::move(shared_->counter);
  }
  if (counter) {
    counter->request_stop();
    counter->wait();
  }
  std::vector<Refusal> due;
  {
    std::lock_guard lock(shared_->mu);
    due = shared_->take_due(Clock::now(), true);
  }
  for (const auto& r : due) write_refusal(*shared_->ctx, r);
}

void AuthFailures::refused(std::string_view peer, std::string_view actor, std::string_view target,
                           std::string_view reason) {
  refused(peer, actor, "http.auth_failed", target, Json{{"reason", reason}}, reason);
}

void AuthFailures::refused(std::string_view peer, std::string_view actor, std::string_view action,
                           std::string_view target, const Json& detail, std::string_view kind) {
  // Paths can be 64 KiB long; the record keeps their start.
  Refusal now_record{std::string(actor), std::string(action),
                     std::string(util::cut_chars(target, kRefusalTargetChars)), detail};
  const auto now = Clock::now();
  {
    std::lock_guard lock(shared_->mu);
    std::string kind_key(action);
    kind_key += '\n';
    kind_key += kind;
    auto key = std::make_pair(std::string(peer), std::move(kind_key));
    auto it = shared_->windows.find(key);
    if (it != shared_->windows.end() && now - it->second.start < shared_->window) {
      // Within the window: counted, written when the window has passed.
      auto& w = it->second;
      w.unwritten += 1;
      w.action = std::move(now_record.action);
      w.actor = std::move(now_record.actor);
      w.target = std::move(now_record.target);
      w.detail = std::move(now_record.detail);
      if (!shared_->counter) {
        try {
          shared_->counter = util::spawn("auth-failures", [s = shared_](std::stop_token st) { s->run(st); });
        } catch (const std::system_error& e) {
          util::log("http: cannot start the refusal counter: {}", e.what());
        }
      }
      shared_->cv.notify_all();
      if (shared_->counter) return;
      // Without the counting thread every refusal is written at once.
      now_record = {std::move(w.actor), std::move(w.action), std::move(w.target), std::move(w.detail),
                    std::exchange(w.unwritten, 0)};
    } else {
      if (it != shared_->windows.end()) {
        // A passed window whose count the counting thread has not taken yet ends with this one.
        now_record.count += std::exchange(it->second.unwritten, 0);
        it->second.start = now;
      } else {
        Shared::Window w;
        w.start = now;
        shared_->windows.emplace(std::move(key), std::move(w));
        shared_->cv.notify_all();
      }
    }
  }
  write_refusal(*shared_->ctx, now_record);
}

// ---- Addresses -------------------------------------------------------------------------------

std::string ip_prefix(std::string_view ip) {
  if (ip == "127.0.0.1" || ip == "::1") return std::string(ip);
  if (ip.empty()) return "unknown";
  auto join_first = [&](char sep, size_t n) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t end = ip.find(sep, start);
      if (i > 0) out += sep;
      out += ip.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  };
  if (ip.find(':') != std::string_view::npos) return join_first(':', 4);
  if (std::count(ip.begin(), ip.end(), '.') == 3) return join_first('.', 3);
  return std::string(ip);
}

std::optional<std::string> canonical_ip(std::string_view ip) {
  const std::string text(ip);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::string(out);
  in6_addr v6{};
  // glibc writes IPv6 in the recommended form: lower case, the longest run of two or more zero
  // groups compressed.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(out);
  return std::nullopt;
}

// ---- The gate ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kHealthPath = "/api/health";

bool relay_chat_path(std::string_view path) {
  return path == "/api/chat" || path == "/v1/models" || path == kHealthPath || path == "/v1/chat/completions";
}

bool relay_sensitive_path(std::string_view path) {
  return path == "/api/qr" || path.substr(0, 10) == "/api/debug";
}

bool relayed(const net::ServerRequest& req) {
  return req.headers.text("x-qav-via") == std::optional<std::string_view>("relay");
}

std::string header_text(const net::ServerRequest& req, std::string_view name) {
  auto v = req.headers.text(name);
  return v ? std::string(*v) : std::string();
}

// A relayed answer passes only as JSON or text; one without a readable content type passes.
bool relay_answer_allowed(const net::ServerResponse& res) {
  auto ct = res.headers.text("content-type");
  if (!ct || ct->empty()) return true;
  std::string lower(*ct);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("application/json") || lower.starts_with("text/");
}

}  // namespace

namespace {

net::ServerResponse password_locked(const PasswordGuard::Lock& lock) {
  const auto secs = lock.retry_after.count();
  return net::ServerResponse::json(util::json::Obj{{"error", "访问密码错误次数过多，请 " + std::to_string(secs) + " 秒后再试"}}, 429)
      .with_header("Retry-After", std::to_string(secs));
}

}  // namespace

std::optional<net::ServerResponse> gate(state::Ctx& ctx, AuthFailures& failures, net::ServerRequest& req) {
  const Credentials cred = credentials_of(req);
  const std::shared_ptr<const GateConfig> gate = gate_config(ctx.config);
  const GateConfig& cfg = *gate;
  const std::string& path = req.path;
  const std::string actor = actor_of(cred.bearer);
  auto refuse = [&](std::string_view action, const Json& detail, std::string_view kind, int status,
                    std::string_view message) {
    failures.refused(req.peer.ip, actor, action, path, detail, kind);
    return net::ServerResponse::json(util::json::Obj{{"error", message}}, status);
  };

  // A password attempt: the key is right and the path asks for the password. A locked peer is
  // refused before its password is compared, the right one included.
  const bool password_attempt = path != kHealthPath && !path.starts_with("/v1/") && path != "/mcp" &&
                                cfg.password_enabled && !cfg.client_key.empty() &&
                                key_matches(cfg, cred.bearer, cred.query_key);
  if (password_attempt) {
    if (auto lock = failures.passwords().locked(req.peer.ip)) return password_locked(*lock);
  }

  switch (check_auth_of(cfg, path, cred.bearer, cred.query_key, cred.password)) {
    case 0:
      if (password_attempt) failures.passwords().passed(req.peer.ip);
      break;
    case 503:
      return net::ServerResponse::json(util::json::Obj{{"error", "QAV 尚未配置 Client Key，远程访问已禁用"}}, 503);
    default: {
      const bool key_ok = key_matches(cfg, cred.bearer, cred.query_key);
      const std::string reason = key_ok ? "access_password" : "client_key";
      if (key_ok && password_attempt) {
        if (auto lock = failures.passwords().failed(req.peer.ip)) {
          // One record for each lock: what is refused while it holds is not recorded again.
          Json detail{{"retry_after", lock->retry_after.count()}, {"scope", lock->all ? "all" : "peer"}};
          if (!req.peer.ip.empty()) detail["ip"] = req.peer.ip;
          audit::record(ctx, actor, "http.auth_locked", util::cut_chars(path, AuthFailures::kRefusalTargetChars),
                        std::move(detail), false);
        }
      }
      failures.refused(req.peer.ip, actor, path, reason);
      if (key_ok) return net::ServerResponse::json(util::json::Obj{{"error", "访问密码错误或缺失（需 X-Access-Password 头）"}}, 401);
      return net::ServerResponse::json(
          Json{{"error",
                {{"message", "无效的 API Key（QAV Client Key）"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}},
          401).with_header("WWW-Authenticate", "Bearer");
    }
  }

  std::optional<std::string> client_override;
  if (relayed(req)) {
    if (relay_sensitive_path(path)) {
      return refuse("http.channel_sensitive", Json::object(), "", 403, "sensitive endpoint not available over relay channel");
    }
    if (!relay_chat_path(path)) {
      return refuse("http.relay_path_denied", Json::object(), "", 403, "relay tunnel is chat-only (command & reply)");
    }
    const std::string ip = header_text(req, "x-qav-client-ip");
    const std::string pfx = header_text(req, "x-qav-permit-pfx");
    if (ip.empty() || pfx.empty() || ip_prefix(ip) != pfx) {
      return refuse("http.relay_ip_mismatch", Json{{"ip", ip}, {"pfx", pfx}}, "", 403, "source ip inconsistent with permit");
    }
    if (cfg.channel_guard) {
      const std::string rid = header_text(req, "x-qav-rid");
      security::QavsignCheck check;
      check.ts = security::parse_ts_header(req.headers.text("x-qav-ts"));
      check.nonce = header_text(req, "x-qav-nonce");
      check.signature = header_text(req, "x-qav-sign");
      const std::string material = state::device::sig_material(cfg.device_key.value_or(""));
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
      if (auto v = security::qavsign_verify(cfg.client_key, material, rid, req.method, path, check, now); !v) {
        return refuse("http.channel_denied", Json{{"rid", rid}, {"reason", v.error()}}, v.error(), 403,
                      "channel signature invalid: " + v.error());
      }
      client_override = canonical_ip(ip);
      const bool fresh = ctx.nonces.with([&](security::NonceCache& c) { return c.fresh(rid + "|" + check.nonce); });
      if (!fresh) return refuse("http.channel_replay", Json{{"rid", rid}}, "", 403, "channel nonce replayed");
    }
  }

  if (!req.peer.ip.empty() && cfg.ip_blocklist) {
    const std::string client = client_override ? *client_override : req.peer.ip;
    for (const auto& blocked : *cfg.ip_blocklist) {
      if (blocked == client) return refuse("http.ip_blocked", Json{{"ip", client}}, client, 403, "client ip blocked");
    }
  }

  // The open health check is not recorded: it needs no key and changes nothing, and recording it
  // would let anyone push the real records out of the bounded log.
  if (path != kHealthPath) {
    Json detail = Json::object();  // built in place: a braced list would copy each value once more
    detail.emplace("method", req.method);
    audit::record(ctx, actor, "http.request", util::cut_chars(path, AuthFailures::kRefusalTargetChars),
                  std::move(detail), true);
  }

  return std::nullopt;
}

net::ServerResponse relay_text_only(AuthFailures& failures, net::ServerRequest& req, const net::Next& next) {
  net::ServerResponse res = next(req);
  if (!relayed(req)) return res;
  auto text_only = [&failures, ip = req.peer.ip, bearer = credentials_of(req).bearer,
                    path = req.path](net::ServerResponse& answer) {
    if (relay_answer_allowed(answer)) return;
    failures.refused(ip, actor_of(bearer), "http.channel_binary_blocked", path, Json::object(), "");
    answer = net::ServerResponse::json(util::json::Obj{{"error", "relay channel is text-only"}}, 415);
  };
  if (res.pending) {
    // The answer is checked as it comes.
    res.pending = [start = std::move(res.pending), text_only](net::Reply reply) {
      start(net::Reply([reply, text_only](net::ServerResponse answer) {
        text_only(answer);
        reply(std::move(answer));
      }));
    };
  } else {
    text_only(res);
  }
  return res;
}

net::ServerResponse auth(state::Ctx& ctx, AuthFailures& failures, net::ServerRequest& req,
                         const net::Next& next) {
  if (auto refused = gate(ctx, failures, req)) return std::move(*refused);
  return relay_text_only(failures, req, next);
}

}  // namespace http_api
