#pragma once
// Auto-drive: after a turn has answered, the agent keeps working on the session's active goal.
// While the configuration switch `auto_drive` is on, each turn is followed by a generated user
// message naming the goal's next unfinished to-do item, until the model replies "[WAIT]", a loop
// guard fired, the model repeats its reply without progress, the goal has had 25 generated turns
// since the user's last message, or the goal is done (then it is marked achieved and one summary
// turn follows).
//
// The loops run on the caller's thread. Between two turns they wait 800 ms and hold no lock. The
// loop registers one stop flag for all its turns (or uses its caller's, TurnOptions::stop): a
// stop request for the session (agent::request_stop) ends the running turn and the loop, also
// when it comes as a turn ends or during the pause.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"

namespace agent {

inline constexpr uint32_t kAutoDriveBudget = 25;  // generated turns per goal and user message

// The next generated message and the goal's number of completed to-do items.
struct AutoDriveStep {
  std::string message;
  uint32_t completed = 0;
};

// The decision after one turn of `session_id` whose assistant reply was `reply`: nothing to stop,
// or the message of the next turn. `previous_reply` and `previous_completed` are those that led to
// the last generated message (empty and none at first). Counts one generated turn against the
// goal's budget when it answers a message. When no to-do item is left it marks the goal achieved
// and asks for a summary; if the goal cannot be marked, it stops instead.
std::optional<AutoDriveStep> auto_drive_next(state::Ctx& ctx, std::string_view session_id, std::string_view reply,
                                             std::string_view previous_reply,
                                             std::optional<uint32_t> previous_completed);

// Gives the goals of the session a fresh budget of generated turns (a new message of the user).
void reset_auto_drive_budget(state::Ctx& ctx, std::string_view session_id);

struct AutoDriveOptions {
  // The loop starts from a message of the user, which renews the budget of the session's goals;
  // false for turns the system starts itself (the report of a finished background job).
  bool from_user = true;
  std::chrono::milliseconds pause{800};  // between two turns
  TurnOptions turn;                      // for every turn of the loop
};

// One turn of the loop: (message, images, options) -> the session's messages or the error.
using AutoDriveTurn = std::function<Result<std::vector<ai::ChatMessage>>(
    std::string_view message, const std::vector<std::string>& images, const TurnOptions& options)>;

// The loop around any turn: the user's images go with the first turn only; a failed turn ends the
// loop with its error; otherwise the result is the last turn's messages.
Result<std::vector<ai::ChatMessage>> auto_drive(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                std::string_view message, const std::vector<std::string>& images,
                                                const AutoDriveTurn& run_one, const AutoDriveOptions& options = {});

// The loop around the plain turn (agent::chat_turn).
Result<std::vector<ai::ChatMessage>> chat_turn_auto(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                    std::string_view message,
                                                    const std::vector<std::string>& images = {},
                                                    const AutoDriveOptions& options = {});

// The loop around the streaming turn (agent::chat_turn_stream), every turn under `event_name`.
Result<std::vector<ai::ChatMessage>> chat_turn_stream_auto(const std::shared_ptr<state::Ctx>& ctx,
                                                           std::string_view session_id, std::string_view message,
                                                           const std::vector<std::string>& images,
                                                           std::string_view event_name,
                                                           const AutoDriveOptions& options = {});

}  // namespace agent
