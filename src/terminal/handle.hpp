#pragma once
// The terminal's slash-command handler: one submitted line becomes an action. A line that begins
// with "/" is a command (sessions, goals, to-dos, tools, runtimes, memories, approval policy,
// workspace root, the command-line link, help, quit); any other line is a chat message, run as
// one agent turn through the given TurnDriver and printed as it goes.
//
// Everything is written through `out`; errors are returned, never printed. One call at a time
// per terminal; the stores it touches are each locked only briefly, never during a turn.
#include <memory>
#include <string_view>

#include "terminal/out.hpp"
#include "terminal/turn.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace tui {

// Prints a turn as its stream events arrive: answer pieces as they stream, each tool round's
// text and calls once the round is stored, and the final answer. One turn at a time.
class TurnPrinter {
 public:
  explicit TurnPrinter(Out& out) : out_(out) {}
  void operator()(const nlohmann::json& event);
  // Closes a run of streamed pieces; true when there was one.
  bool end_pieces();

 private:
  Out& out_;
  bool streamed_ = false;
};

// `line` is trimmed and not empty.
Result<Flow> handle(const std::shared_ptr<state::Ctx>& ctx, std::string_view line, Out& out, TurnDriver& driver);

// Whether handle() ends the loop on `line` (trimmed) at once: "/quit", "/exit" or "/q".
bool quits(std::string_view line);

// The first eight characters of an id (the whole id when shorter).
std::string_view short_id(std::string_view id);

// A tool call's arguments as the chat printout shows them: arrays and objects pretty-printed,
// other values compact, cut after 140 characters with "…", trimmed.
std::string params_text(const nlohmann::json& params);

// The line shown when a provider round failed on the network and is tried again.
std::string retry_notice(const nlohmann::json& net_retry_event);

}  // namespace tui
