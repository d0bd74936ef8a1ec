#pragma once
// The chat requests of the main process to its worker: each builds the body of one chat route
// from its arguments and posts it with post_turn, returning that call's JSON value or error
// unchanged (with whether the worker never received the turn). The engine (engine/engine.hpp)
// decides when to call them. Any thread; each call blocks for the whole turn in the worker.
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "worker/host.hpp"

namespace state {
class Ctx;
}

namespace worker {

// "/w/chat": the turn followed by auto-drive turns; "/w/chat_single": one plain turn.
enum class ChatRoute { Auto, Single };

inline constexpr std::string_view kChatPath = "/w/chat";
inline constexpr std::string_view kChatSinglePath = "/w/chat_single";
inline constexpr std::string_view kChatStreamPath = "/w/chat_stream";

// Why a chat of `bytes` (its request body) is not sent: it is larger than the worker takes
// (kTrustedBodyLimit). The chat requests below answer it without sending anything.
std::string turn_too_large(size_t bytes);

// {"images", "message", "session_id"} to the route. `from_user` false (a turn the system starts,
// such as a finished job's report) adds "from_user": false, so that the worker's auto-drive does
// not count it as the user's message.
std::expected<nlohmann::json, PostError> proxy_chat(state::Ctx& ctx, ChatRoute route, std::string_view session_id,
                                                    std::string_view message, const std::vector<std::string>& images,
                                                    std::stop_token stop = {}, bool from_user = true);

// {"event_name", "images", "message", "session_id"} to "/w/chat_stream".
std::expected<nlohmann::json, PostError> proxy_chat_stream(state::Ctx& ctx, std::string_view session_id,
                                                           std::string_view message,
                                                           const std::vector<std::string>& images,
                                                           std::string_view event_name, std::stop_token stop = {});

}  // namespace worker
