#pragma once
// What of a session's history the model sees. A turn sends the window of history_window; the
// context commands and routes that measure or preview a session's model context rebuild it with
// build_context (a fixed tail of the history, not the window).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace agent {

inline constexpr std::size_t kHistoryWindow = 96;
inline constexpr std::size_t kWindowStep = 8;
inline constexpr std::size_t kContextTail = 24;
inline constexpr std::string_view kNoSession = "会话不存在";

// Index of the first windowed message of n: 0 up to 96, else 8 * ceil((n - 96) / 8), which
// leaves 89 to 96 messages. The start moves in steps of 8, so the front of the request stays the
// same for eight appends at a time.
std::size_t history_window_start(std::size_t n);

// The tail of `messages` that a turn sends (a view into the same list). Pure.
std::span<const ai::ChatMessage> history_window(std::span<const ai::ChatMessage> messages);

struct ModelContext {
  std::vector<ai::ChatMessage> messages;  // the system message, then the history tail
  util::json::Json tools;                 // the tool manifest
};

// The system message of `prompt` (no timestamp) followed by copies of the last 24 of `stored`
// with role, content and tool-call records only. Pure.
std::vector<ai::ChatMessage> context_messages(std::string prompt, std::span<const ai::ChatMessage> stored);

// A session's model context: its system prompt for the configured protocol, its last 24
// messages and the tool manifest. An empty id means the active session. Fails only with
// kNoSession. Takes the session-store and configuration locks one after the other and builds the
// prompt with no lock held.
Result<ModelContext> build_context(state::Ctx& ctx, std::string_view session_id);

}  // namespace agent
