#pragma once
// POST "/api/chat": a full agent turn (tools, approvals, auto-drive) in a session the caller
// names, behind the chat guards, answered with the reply text and the turn's messages. Blocks
// its thread for the whole turn.
#include <memory>

#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

net::ServerResponse remote_chat(const std::shared_ptr<state::Ctx>& ctx, const net::ServerRequest& req);

}  // namespace http_api
