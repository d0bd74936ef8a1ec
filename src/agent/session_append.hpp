#pragma once
// How a turn stores what it produces: each message is appended to its own session (found by
// exact id under the session-store lock) and saved at once to the journal of "sessions.json",
// so another process sees every step as soon as it is stored; the file itself is rewritten at
// the end of the turn (session::settle_journal). Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "session/session.hpp"

namespace state {
class Ctx;
}

namespace agent {

// The most messages a session keeps; the oldest go first.
inline constexpr std::size_t kMaxStoredMessages = session::kMaxMessages;

// Appends `message` to the session with exactly this id, touches it and keeps its newest 200
// messages; then, with the lock released, saves it (session::persist_appended; a whole save when
// the session is gone). False when no session has the id. With `unsaved`, the reason when the
// save failed (the message is then in memory only, until a later save), else it is cleared.
bool store_message(state::Ctx& ctx, std::string_view session_id, ai::ChatMessage message,
                   std::string* unsaved = nullptr);

// Why a save failed, as the user reads it: the system's reason at the end of the error.
std::string save_failure(std::string_view error);

// Keeps the answer of a stream that was stopped or failed: the trimmed text without think blocks
// and tool-call JSON (the trimmed text itself when that leaves nothing) is stored as an assistant
// message with `reasoning` as its thinking, and the sessions are persisted. Returns what was
// stored; "" (and nothing stored) when the text is blank.
std::string persist_partial(state::Ctx& ctx, std::string_view session_id, std::string_view text,
                            std::string_view reasoning);

// A copy of the session's messages; empty when no session has the id.
std::vector<ai::ChatMessage> session_messages(state::Ctx& ctx, std::string_view session_id);

}  // namespace agent
