#pragma once
// How full a session's model context is, and what the model would see: both rebuild the
// session's context (system prompt and the last 24 messages) without changing anything.
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/records.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// A rough token count: (S + T) / 2 rounded up, S the characters of each message's role and
// content plus 8, T the characters of the native tool definitions' JSON (0 in compatibility
// mode).
uint64_t estimate_context_tokens(state::Ctx& ctx, std::span<const ai::ChatMessage> messages);

// {"est_tokens", "max_context" (null when unknown)}; "会话不存在". An empty id is the active session.
Result<Json> context_metrics(state::Ctx& ctx, std::string_view session_id);
// {"approval_mode", "est_tokens", "max_context", "messages": [{"content", "index", "preview",
// "role"}], "system", "tools": [{"description", "name"}]}, the prompt's dynamic marker removed
// everywhere; "会话不存在".
Result<Json> context_preview(state::Ctx& ctx, std::string_view session_id);

}  // namespace commands
