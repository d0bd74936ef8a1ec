#pragma once
// The chat turn as the terminal drives it. A TurnDriver runs one turn of the agent, with its
// auto-drive continuations, on a session and reports its progress as stream events: JSON
// objects whose "type" is "round_start", "delta", "think", "usage", "net_retry",
// "round_tools_starting", "tools", "continue", "final" or "error", with the members the agent's
// streaming turn gives them. Events reach `on_event` on the thread that runs the turn, in order.
//
// The terminal stops a turn through the session's stop flag (agent::request_stop); `stop` is
// the caller's own cancellation and may be left empty.
#include <functional>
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

namespace tui {

using TurnEventFn = std::function<void(const nlohmann::json& event)>;

class TurnDriver {
 public:
  virtual ~TurnDriver() = default;
  // Runs the turn on `session_id` (empty: the active session) with the user's `text` and image
  // data URLs; answers the session's messages after the turn, or the turn's error text.
  virtual Result<std::vector<ai::ChatMessage>> run(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                   std::string_view text, std::vector<std::string> images,
                                                   const TurnEventFn& on_event, std::stop_token stop) = 0;
};

// The driver a terminal process uses unless it is given another: one streamed provider round
// with the active provider and no tool execution, under the session's turn lock and stop flag.
// The answer is stored as an assistant message; tool calls the model asks for are named in it.
std::shared_ptr<TurnDriver> single_round_driver();

// The stop requested by the user: sets the stop flag of the session's running turn. False when
// no turn of that session has registered one.
bool request_stop(state::Ctx& ctx, const std::string& session_id);

}  // namespace tui
