#include "commands/connectivity.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "net/status.hpp"
#include "state/ctx.hpp"

namespace commands {

Result<Json> test_connectivity(state::Ctx& ctx, std::stop_token stop) {
  std::string addr, key, password;
  bool use_password = false;
  {
    auto cfg = ctx.config.lock();
    addr = config::join_host_port(cfg->host, cfg->port);
    key = cfg->client_key;
    password = cfg->access_password.value_or("");
    use_password = cfg->password_enabled;
  }
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(5);
  // The credentials go to our own server only: never through a proxy, never on to a redirect.
  opts.no_proxy = true;
  opts.max_redirects = 0;
  auto client = net::HttpClient::build(opts);
  if (!client) return fail(std::move(client.error()));

  auto health = client->send({.method = "GET", .url = fmt::format("http://{}/api/health", addr)}, stop);
  if (!health || health->status < 200 || health->status > 299) return fail("无法连接 {}", addr);

  net::Request req{.method = "GET", .url = fmt::format("http://{}/api/tools", addr)};
  req.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  if (use_password) req.headers.push_back({"X-Access-Password", password});
  auto tools = client->send(req, stop);
  if (!tools) return fail("无法连接 {}: {}", addr, tools.error());
  if (tools->status < 200 || tools->status > 299) return fail("认证异常: HTTP {}", net::status_line(tools->status));
  return Json{{"addr", addr}, {"message", fmt::format("服务运行中，双重认证通过: http://{}", addr)}, {"ok", true}};
}

}  // namespace commands
