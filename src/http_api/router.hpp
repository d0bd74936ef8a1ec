#pragma once
// The request router of the local HTTP API: its routes with the shared context as their state,
// every one of them behind the request gate (http_api::auth), which also sees requests for paths
// that no route serves. Serve it with net::Server; build a fresh router for each start.
#include <memory>

#include "net/router.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// The gate around the routes: POST and DELETE "/mcp" (the MCP server endpoint); any other method
// there is answered 405 by the router.
net::Router build_router(std::shared_ptr<state::Ctx> ctx);

// The MCP endpoint's routes alone, for build_router (the caller adds the gate).
void add_mcp_routes(net::Router& router, const std::shared_ptr<state::Ctx>& ctx);

}  // namespace http_api
