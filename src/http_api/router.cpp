#include "http_api/router.hpp"

#include "http_api/approvals.hpp"
#include "http_api/auth.hpp"
#include "http_api/chat.hpp"
#include "http_api/debug.hpp"
#include "http_api/mcp.hpp"
#include "http_api/openai.hpp"
#include "http_api/records.hpp"
#include "http_api/status.hpp"
#include "http_api/tools.hpp"
#include "state/ctx.hpp"

namespace http_api {

namespace {

using Json = nlohmann::json;
using net::RouteOptions;
using net::ServerRequest;
using net::ServerResponse;

// A route that takes a free JSON body: the router checks and parses it before the handler.
RouteOptions json_in() { return RouteOptions::json_body(); }

}  // namespace

void add_mcp_routes(net::Router& router, const std::shared_ptr<state::Ctx>& ctx) {
  // 413 over the server's body limit; the handler checks the rest of the body itself.
  router.post("/mcp", [ctx](ServerRequest& req) { return mcp_post(*ctx, req); });
  router.del("/mcp", [ctx](ServerRequest& req) { return mcp_delete(*ctx, req.headers); });
}

net::Router build_router(std::shared_ptr<state::Ctx> ctx, RouteHooks hooks) {
  net::Router router;
  auto failures = std::make_shared<AuthFailures>(ctx);
  // The gate decides on the head, before a body is read; the relay's answers are checked after.
  router.gate([ctx, failures](ServerRequest& head) { return gate(*ctx, *failures, head); });
  router.use([failures](ServerRequest& req, const net::Next& next) { return relay_text_only(*failures, req, next); });

  router.get("/api/health", [](ServerRequest&) { return health(); });
  router.get("/api/tools", [ctx](ServerRequest&) { return list_tools(*ctx); });
  router.post("/api/tools", [ctx](ServerRequest& req) { return register_tool(*ctx, req); });
  router.del("/api/tools/{id}", [ctx](ServerRequest& req) { return remove_tool(*ctx, req); });
  router.post("/api/tools/{id}/invoke", [ctx](ServerRequest& req) { return invoke_tool(*ctx, req); }, json_in());
  router.get("/api/subagents", [ctx](ServerRequest&) { return list_subagents(*ctx); });
  router.post("/api/subagents", [ctx](ServerRequest& req) { return spawn_subagent(*ctx, req); }, json_in());
  router.post("/api/chat", [ctx](ServerRequest& req) { return remote_chat(ctx, req); }, json_in());
  router.get("/api/approvals", [ctx](ServerRequest&) { return list_approvals(ctx); });
  router.post("/api/approvals/{id}", [ctx](ServerRequest& req) { return answer_approval(*ctx, req); }, json_in());
  router.get("/api/context/metrics", [ctx](ServerRequest&) { return context_metrics_route(*ctx); });
  router.get("/api/audit", [ctx](ServerRequest&) { return list_audit(*ctx); });
  router.get("/api/qr", [ctx](ServerRequest&) { return qr_route(*ctx); });
  router.get("/api/update/check", [u = hooks.update](ServerRequest&) { return update_check(u); });
  router.get("/api/update/status", [ctx](ServerRequest&) { return update_status(*ctx); });
  router.post("/api/update/download", [ctx, u = hooks.update](ServerRequest&) { return update_download_route(*ctx, u); });
  router.get("/api/debug/state", [ctx](ServerRequest&) { return debug_state(*ctx); });
  router.get("/api/debug/sessions", [ctx](ServerRequest&) { return debug_sessions(*ctx); });
  router.get("/api/debug/sessions/{id}", [ctx](ServerRequest& req) { return debug_session_detail(*ctx, req); });
  router.get("/api/debug/goals", [ctx](ServerRequest&) { return debug_goals(*ctx); });
  router.get("/api/debug/mcp", [ctx](ServerRequest&) { return debug_mcp(*ctx); });
  router.post("/api/debug/interrupt", [ctx](ServerRequest& req) { return debug_interrupt(*ctx, req); }, json_in());
  router.post("/api/debug/config", [ctx](ServerRequest& req) { return debug_config(*ctx, req); }, json_in());
  router.post("/api/debug/quit", [ctx, quit = hooks.quit](ServerRequest&) { return debug_quit(*ctx, quit); });
  router.get("/api/debug/system_prompt", [ctx](ServerRequest& req) {
    auto query = query_map(req);
    if (!query) return std::move(query.error());
    return debug_system_prompt(*ctx, *query);
  });
  add_mcp_routes(router, ctx);
  router.get("/v1/models", [ctx](ServerRequest&) { return openai_models(*ctx); });
  router.post("/v1/chat/completions", [ctx](ServerRequest& req) {
    auto body = read_oai_request(req);
    if (!body) return std::move(body.error());
    return openai_chat_completions(ctx, req, std::move(*body));
  });
  return router;
}

}  // namespace http_api
