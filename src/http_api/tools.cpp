#include "http_api/tools.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "http_api/records.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace http_api {

using Json = nlohmann::json;
using net::ServerResponse;

namespace {

ServerResponse error_reply(std::string_view text, int status) {
  return ServerResponse::json(util::json::Obj{{"error", text}}, status);
}

}  // namespace

std::string caller_actor(const net::ServerRequest& req) { return actor_of(credentials_of(req).bearer); }

ServerResponse list_tools(state::Ctx& ctx) {
  // Another process (the worker, the terminal) may have changed "tools.json".
  registry::reload_custom_tools(ctx);
  std::vector<registry::ToolDef> copy = *ctx.tools.lock();
  Json tools = Json::array();
  for (const auto& t : copy) tools.push_back(util::json::to_value(t));
  return ServerResponse::json(util::json::Obj{{"tools", std::move(tools)}});
}

ServerResponse register_tool(state::Ctx& ctx, const net::ServerRequest& req) {
  auto body = read_register_req(req);
  if (!body) return std::move(body.error());
  const std::string actor = caller_actor(req);
  const std::string url(util::trim(body->url));
  if (url.empty()) return error_reply("缺少回调 url", 400);
  auto tool = registry::register_opts(ctx, body->name, body->description, body->parameters,
                                      registry::kind::Remote{url}, actor, false);
  if (!tool) return error_reply(tool.error(), 409);
  audit::record(ctx, actor, "tool.register", tool->name, Json{{"url", body->url}}, true);
  return ServerResponse::json(util::json::Obj{{"tool", util::json::to_value(*tool)}}, 201);
}

ServerResponse remove_tool(state::Ctx& ctx, const net::ServerRequest& req) {
  const std::string id(req.param("id"));
  auto removed = registry::remove(ctx, id);
  if (!removed) return error_reply(removed.error(), 404);
  audit::record(ctx, "remote", "tool.remove", id, Json::object(), true);
  return ServerResponse::json(util::json::Obj{{"removed", *removed}});
}

ServerResponse invoke_tool(state::Ctx& ctx, const net::ServerRequest& req, const agent::ApprovalWait& wait) {
  const std::string actor = caller_actor(req);
  const std::string id(req.param("id"));
  Json params = Json::object();
  if (req.json && req.json->is_object())
    if (auto it = req.json->find("params"); it != req.json->end()) params = *it;

  registry::reload_custom_tools(ctx);
  // The user is asked about the tool's name; an id no tool has is put to them as it is.
  std::string name = id;
  std::string policy_id;
  {
    auto list = ctx.tools.lock();
    for (const auto& t : *list)
      if (t.id == id) {
        name = t.name;
        policy_id = agent::policy_id(t);
        break;
      }
  }
  const std::string mode = ctx.config.lock()->tool_approval;

  if (!agent::auto_pass(mode, policy_id, params)) {
    auto approved = agent::request_approval(ctx, actor, name, params, std::nullopt, req.stop, wait);
    if (!approved) return error_reply(approved.error(), 403);
  }
  auto result = registry::invoke(ctx, id, std::move(params), actor, std::nullopt, req.stop);
  if (!result) return error_reply(result.error(), 400);
  return ServerResponse::json(util::json::Obj{{"result", std::move(*result)}});
}

}  // namespace http_api
