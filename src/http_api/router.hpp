#pragma once
// The request router of the local HTTP API: its routes with the shared context as their state,
// every one of them behind the request gate (http_api::gate, run on each request's head before
// its body is read), which also sees requests for paths that no route serves. Serve it with net::Server; build a fresh router for each start.
#include <memory>

#include "http_api/debug.hpp"
#include "http_api/status.hpp"
#include "net/router.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// What the routes need of the process that serves them beyond the context.
struct RouteHooks {
  UpdateService update;  // empty members: the update service itself
  QuitApp quit;          // the desktop's quit; none: POST "/api/debug/quit" answers 501
};

// The gate around the API's 29 routes on 26 paths: health, tools, sub-agents, chat, approvals,
// status, update, debug, the MCP endpoint ("/mcp") and the OpenAI-compatible "/v1/" routes.
// Paths are matched as they came (not decoded); a path no route serves is answered 404 and a
// method a path does not serve 405 with "allow", both after the gate. Routes whose handlers are
// not part of this build answer 501 once their inputs have been read.
net::Router build_router(std::shared_ptr<state::Ctx> ctx, RouteHooks hooks = {});

// The MCP endpoint's routes alone, for build_router (the caller adds the gate).
void add_mcp_routes(net::Router& router, const std::shared_ptr<state::Ctx>& ctx);

}  // namespace http_api
