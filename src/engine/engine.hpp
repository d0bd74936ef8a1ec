#pragma once
// The engine: where the main process decides, for each chat turn, interrupt, approval answer and
// approval listing, whether the worker process does the work or this process does. When a
// worker is up (worker::active) the request goes to the worker's route; otherwise the work runs
// here, with the agent's turn functions or on this context's own tables. In a worker process
// worker::active is false, so everything runs there.
//
// A chat turn falls back to this process only when it provably never reached the worker
// (worker::post_turn's never_reached): the worker was not active, or the connection failed or
// ended before any byte of the turn's body went out (a refused connect, a worker killed before
// it read the request). Any other failure (the turn failed in the worker, the connection broke
// after the body went out, a time-out, a hang kill) is returned as it came, so that no user
// message is stored twice and no tool runs twice; a malformed reply is
// "worker response malformed: {}". A real fallback is audited as "worker.proxy_fallback"
// (actor "host"). A turn goes out once, on a connection of its own: it is never resent.
//
// Nothing is kept between calls. Any thread, any number at once; a chat call blocks its thread
// for the whole turn (hours are possible) and takes nothing from the blocking pool, so a sub-agent
// may call engine::chat from inside a running turn. A caller abandons a chat call with its stop
// token: a worker turn is asked to stop (through "/w/interrupt"), an in-process turn is stopped,
// and nothing falls back or is audited.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/records.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace engine {

using Messages = std::vector<ai::ChatMessage>;

struct ChatOptions {
  // The caller has given the call up (a sub-agent's limit, a stopped job reporter).
  std::stop_token stop;
  // False for a turn the system starts itself (a finished background job's report): the
  // auto-drive budget of the session's goals is not renewed.
  bool from_user = true;
};

// The streamed turn with auto-drive ("/w/chat_stream", or agent::chat_turn_stream_auto here);
// its events reach the front ends under `event_name` from either process.
Result<Messages> chat_stream_auto(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                  std::string_view message, const std::vector<std::string>& images,
                                  std::string_view event_name, const ChatOptions& options = {});

// The plain turn with auto-drive ("/w/chat", or agent::chat_turn_auto here).
Result<Messages> chat_auto(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                           std::string_view message, const std::vector<std::string>& images,
                           const ChatOptions& options = {});

// One plain turn, never auto-driven ("/w/chat_single", or agent::run_turn here): a sub-agent's
// task is one turn on either road.
Result<Messages> chat(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id, std::string_view message,
                      const std::vector<std::string>& images, const ChatOptions& options = {});

// Stops the running turn of the session ("" = the active session) in the worker and here.
// Audits "chat.interrupt" (actor "local-app") and answers {"id", "interrupted"}. Never fails.
nlohmann::json interrupt(state::Ctx& ctx, std::string session_id);

// Answers a pending tool approval, the worker's first; when the worker cannot take it (audited
// "worker.proxy_fallback"), this process's own. {"allow", "id"}, or "审批请求不存在或已处理".
// `by` is who answered, for the waiting call's audit record.
Result<nlohmann::json> approve(state::Ctx& ctx, std::string_view id, bool allow, std::string_view by = "local-app");

// {"approvals": [...]}: the worker's pending approvals, then this process's whose id is not
// listed yet. Never fails.
nlohmann::json list_approvals(state::Ctx& ctx);
// The same without waiting for the worker: `done` gets the listing, at once while no worker is
// active, else on a thread of the pool once the worker answered (worker::post_shared).
void list_approvals_then(const std::shared_ptr<state::Ctx>& ctx, std::function<void(nlohmann::json)> done);

// The "messages" of a worker's chat reply, or "worker response malformed: {}".
Result<Messages> parse_messages(const nlohmann::json& reply);

// Makes the engine the road of the sub-agent tool's turns (engine::chat) and of the follow-up
// turns of finished background jobs (engine::chat_auto).
void install_seams(state::Ctx& ctx);

}  // namespace engine
