#pragma once
// The chat turn whose progress a front end shows while it runs: the turn of agent::run_turn, with
// every step sent as a stream event under one event name through worker::emit_ui. Each event is a
// JSON object (sorted keys) whose "type" is one of "round_start", "delta", "think", "usage",
// "net_retry", "round_tools_starting", "tools", "continue", "final" or "error". A turn refused
// before it starts (busy session, no such session) sends nothing; every other turn ends with
// exactly one "final" or "error", and nothing follows it.
//
// Unlike the plain turn, usage goes out as "usage" (no "chat-usage"), and (with
// TurnOptions::stream_stops) a stopped or failed text-protocol round keeps its partial answer
// (reported as "partial" after a failure). A transient failure that is retried sends "net_retry"
// before the next "round_start"; the pieces of the failed round are not part of the answer.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"

namespace agent {

// The event name callers use when they are given none or a blank one. The turn itself uses the
// name it is given unchanged.
inline constexpr std::string_view kDefaultStreamEvent = "chat-stream";

// Receives each stream event of a turn, on the turn's thread, in order.
using StreamSink = std::function<void(const util::json::Json& event)>;

// The turn with its events sent to `sink`, under `options` as given.
Result<std::vector<ai::ChatMessage>> stream_turn(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                 std::string_view message, const std::vector<std::string>& images,
                                                 const StreamSink& sink, const TurnOptions& options = {});

// The turn a front end watches: events go out through worker::emit_ui under `event_name`, and
// a stopped text-protocol round keeps its partial answer (TurnOptions::stream_stops).
Result<std::vector<ai::ChatMessage>> chat_turn_stream(const std::shared_ptr<state::Ctx>& ctx,
                                                      std::string_view session_id, std::string_view message,
                                                      const std::vector<std::string>& images,
                                                      std::string_view event_name, const TurnOptions& options = {});

}  // namespace agent
