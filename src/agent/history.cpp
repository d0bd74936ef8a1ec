#include "agent/history.hpp"

#include "ai/system_prompt.hpp"
#include "ai/tool_listing.hpp"
#include "config/config.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"

namespace agent {

std::size_t history_window_start(std::size_t n) {
  if (n <= kHistoryWindow) return 0;
  return kWindowStep * ((n - kHistoryWindow + kWindowStep - 1) / kWindowStep);
}

std::span<const ai::ChatMessage> history_window(std::span<const ai::ChatMessage> messages) {
  return messages.subspan(history_window_start(messages.size()));
}

std::vector<ai::ChatMessage> context_messages(std::string prompt, std::span<const ai::ChatMessage> stored) {
  std::vector<ai::ChatMessage> out;
  const auto tail = stored.subspan(stored.size() > kContextTail ? stored.size() - kContextTail : 0);
  out.reserve(tail.size() + 1);
  ai::ChatMessage system;
  system.role = "system";
  system.content = std::move(prompt);
  out.push_back(std::move(system));
  for (const auto& m : tail) {
    ai::ChatMessage copy;
    copy.role = m.role;
    copy.content = m.content;
    copy.tool_calls = m.tool_calls;
    out.push_back(std::move(copy));
  }
  return out;
}

Result<ModelContext> build_context(state::Ctx& ctx, std::string_view session_id) {
  std::string id(session_id);
  std::vector<ai::ChatMessage> tail;
  {
    auto store = ctx.sessions.lock();
    if (id.empty()) id = store->active;
    const session::Session* s = store->get_mut(id);
    if (!s) return fail(std::string(kNoSession));
    const std::size_t from = s->messages.size() > kContextTail ? s->messages.size() - kContextTail : 0;
    tail.assign(s->messages.begin() + static_cast<std::ptrdiff_t>(from), s->messages.end());
  }
  const bool native = !ctx.config.lock()->compat_mode;
  std::string prompt = ai::system_prompt_mode(ctx, id, native);
  return ModelContext{context_messages(std::move(prompt), tail), ai::tools_manifest(ctx)};
}

}  // namespace agent
