#include "http_api/auth.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace http_api {

namespace {

using Json = nlohmann::json;

bool key_matches(const config::Config& cfg, std::string_view bearer, std::string_view query_key) {
  return security::constant_time_equal(bearer, cfg.client_key) ||
         security::constant_time_equal(query_key, cfg.client_key);
}

}  // namespace

uint16_t check_auth(const config::Config& cfg, std::string_view path, std::string_view bearer,
                    std::string_view query_key, std::string_view password) {
  if (path == "/api/health") return 0;
  if (cfg.client_key.empty()) return 503;
  if (!key_matches(cfg, bearer, query_key)) return 401;
  if (path.starts_with("/v1/") || path == "/mcp") return 0;
  if (!cfg.password_enabled) return 0;
  if (!cfg.access_password) return 401;
  return security::constant_time_equal(password, *cfg.access_password) ? 0 : 401;
}

std::string actor_of(std::string_view key) {
  if (util::char_count(key) <= 4) return "agent:unknown";
  return "agent:" + util::to_hex(security::bytes_of(security::sha256(key))).substr(0, 8);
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

// ---- Refusal records --------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

struct Refusal {
  std::string actor, target, reason;
  uint64_t count = 1;  // refusals this record stands for
};

void write_refusal(state::Ctx& ctx, const Refusal& r) {
  Json detail{{"reason", r.reason}};
  if (r.count > 1) detail["count"] = r.count;
  audit::record(ctx, r.actor, "http.auth_failed", r.target, std::move(detail), false);
}

}  // namespace

struct AuthFailures::Shared {
  std::shared_ptr<state::Ctx> ctx;
  std::chrono::milliseconds window;

  // Refusals of one peer for one reason since `start`, not yet written.
  struct Window {
    Clock::time_point start;
    uint64_t unwritten = 0;
    std::string actor, target;  // of the latest unwritten one
  };

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::pair<std::string, std::string>, Window> windows;  // by (peer, reason)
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
        due.push_back({std::move(it->second.actor), std::move(it->second.target), it->first.second,
                       it->second.unwritten});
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
  // Paths can be 64 KiB long; the record keeps their start.
  Refusal now_record{std::string(actor), std::string(util::cut_chars(target, kRefusalTargetChars)),
                     std::string(reason)};
  const auto now = Clock::now();
  {
    std::lock_guard lock(shared_->mu);
    auto key = std::make_pair(std::string(peer), std::string(reason));
    auto it = shared_->windows.find(key);
    if (it != shared_->windows.end() && now - it->second.start < shared_->window) {
      // Within the window: counted, written when the window has passed.
      it->second.unwritten += 1;
      it->second.actor = std::move(now_record.actor);
      it->second.target = std::move(now_record.target);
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
      now_record = {std::move(it->second.actor), std::move(it->second.target), std::move(key.second),
                    std::exchange(it->second.unwritten, 0)};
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

// ---- The gate ------------------------------------------------------------------------------

net::ServerResponse auth(state::Ctx& ctx, AuthFailures& failures, net::ServerRequest& req,
                         const net::Next& next) {
  const Credentials cred = credentials_of(req);
  const config::Config cfg = ctx.config.get();
  switch (check_auth(cfg, req.path, cred.bearer, cred.query_key, cred.password)) {
    case 0:
      break;
    case 503:
      return net::ServerResponse::json(Json{{"error", "QAV 尚未配置 Client Key，远程访问已禁用"}}, 503);
    default: {
      const bool key_ok = key_matches(cfg, cred.bearer, cred.query_key);
      const std::string reason = key_ok ? "access_password" : "client_key";
      failures.refused(req.peer.ip, actor_of(cred.bearer), req.path, reason);
      if (key_ok) return net::ServerResponse::json(Json{{"error", "访问密码错误或缺失（需 X-Access-Password 头）"}}, 401);
      return net::ServerResponse::json(
          Json{{"error",
                {{"message", "无效的 API Key（QAV Client Key）"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}},
          401).with_header("WWW-Authenticate", "Bearer");
    }
  }
  // The rest of the gate joins here with the API's other routes: the rules of the relay channel
  // (relayed requests reach only the chat routes, signed and replay-checked), the IP block list,
  // the "http.request" record of every admitted request and the text-only filter on relayed
  // answers. No relay tunnel exists yet, so nothing arrives on that channel.
  return next(req);
}

}  // namespace http_api
