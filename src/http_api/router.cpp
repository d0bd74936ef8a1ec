#include "http_api/router.hpp"

#include "http_api/auth.hpp"
#include "http_api/mcp.hpp"
#include "state/ctx.hpp"

namespace http_api {

void add_mcp_routes(net::Router& router, const std::shared_ptr<state::Ctx>& ctx) {
  // 413 over the server's body limit; the handler checks the rest of the body itself.
  router.post("/mcp", [ctx](net::ServerRequest& req) { return mcp_post(*ctx, req); });
  router.del("/mcp", [ctx](net::ServerRequest& req) { return mcp_delete(*ctx, req.headers); });
}

net::Router build_router(std::shared_ptr<state::Ctx> ctx) {
  net::Router router;
  auto failures = std::make_shared<AuthFailures>(ctx);
  router.use([ctx, failures](net::ServerRequest& req, const net::Next& next) {
    return auth(*ctx, *failures, req, next);
  });
  add_mcp_routes(router, ctx);
  return router;
}

}  // namespace http_api
