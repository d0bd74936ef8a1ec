#pragma once
// The HTTP API's tool routes: list, register (remote tools that call a client's URL back),
// remove, and invoke one tool by hand under the same approval policy as the model's own calls.
// The registry does the work; these read the request, pick the status and write the audit
// records. Any thread; an invocation blocks for its approval wait and the tool's run.
#include "agent/approval.hpp"
#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// The audit actor of the caller: from the "Authorization: Bearer" token only (a key given in the
// query is not looked at), "agent:unknown" without a usable one.
std::string caller_actor(const net::ServerRequest& req);

// GET "/api/tools": 200 {"tools": [...]}, after re-reading "tools.json".
net::ServerResponse list_tools(state::Ctx& ctx);
// POST "/api/tools": 201 {"tool"}, 400 for a blank url, 409 with any refusal of the registry.
net::ServerResponse register_tool(state::Ctx& ctx, const net::ServerRequest& req);
// DELETE "/api/tools/{id}": 200 {"removed"}, 404 with the registry's refusal.
net::ServerResponse remove_tool(state::Ctx& ctx, const net::ServerRequest& req);
// POST "/api/tools/{id}/invoke": 200 {"result"}, 400 {"error"} from the registry or the tool,
// 403 {"error"} when the approval is refused. The wait ends early when the request's stop fires.
net::ServerResponse invoke_tool(state::Ctx& ctx, const net::ServerRequest& req,
                                const agent::ApprovalWait& wait = {});

}  // namespace http_api
