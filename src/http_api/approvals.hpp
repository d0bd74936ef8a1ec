#pragma once
// The HTTP API's approval and sub-agent routes: list and answer the tool calls waiting for the
// user (the worker's and this process's), report the running sub-agents, and start one on a task,
// waiting for its answer. Any thread; a spawn blocks for the sub-agent's whole run.
#include <memory>

#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

// GET "/api/approvals": 200 {"approvals": [...]}. While a worker runs, the answer comes once
// the worker has given its list (ServerResponse::later), so that no thread of the server waits
// for it.
net::ServerResponse list_approvals(const std::shared_ptr<state::Ctx>& ctx);
// POST "/api/approvals/{id}" {"allow": bool}: 200 {"allow", "id"}, 400 without a boolean
// "allow", 404 when no process holds the id. The waiting call records the caller as the answerer.
net::ServerResponse answer_approval(state::Ctx& ctx, const net::ServerRequest& req);
// GET "/api/subagents": 200 {"max_concurrent" as configured, "running"}.
net::ServerResponse list_subagents(state::Ctx& ctx);
// POST "/api/subagents" {"task", "title"?, "session_id"?}: 200 {"result"}, 400 {"error"}. The
// request is audited ("subagent.spawn") before the parallel limit is checked.
net::ServerResponse spawn_subagent(state::Ctx& ctx, const net::ServerRequest& req);

}  // namespace http_api
