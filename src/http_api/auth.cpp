#include "http_api/auth.hpp"

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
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

net::ServerResponse auth(state::Ctx& ctx, net::ServerRequest& req, const net::Next& next) {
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
      audit::record(ctx, actor_of(cred.bearer), "http.auth_failed", req.path, Json{{"reason", reason}}, false);
      if (key_ok) return net::ServerResponse::json(Json{{"error", "访问密码错误或缺失（需 X-Access-Password 头）"}}, 401);
      return net::ServerResponse::json(
          Json{{"error",
                {{"message", "无效的 API Key（QAV Client Key）"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}},
          401);
    }
  }
  // The rest of the gate joins here with the API's other routes: the rules of the relay channel
  // (relayed requests reach only the chat routes, signed and replay-checked), the IP block list,
  // the "http.request" record of every admitted request and the text-only filter on relayed
  // answers. No relay tunnel exists yet, so nothing arrives on that channel.
  return next(req);
}

}  // namespace http_api
