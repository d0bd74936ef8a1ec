#include "agent/session_append.hpp"

#include "agent/text_calls.hpp"
#include "agent/usage.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace agent {

std::string save_failure(std::string_view error) {
  // "cannot write <path>: No space left on device": the path says nothing to a remote user.
  const auto at = error.rfind(": ");
  return std::string(at == std::string_view::npos ? error : error.substr(at + 2));
}

bool store_message(state::Ctx& ctx, std::string_view session_id, ai::ChatMessage message, std::string* unsaved) {
  bool found = false;
  {
    auto store = ctx.sessions.lock();
    if (session::Session* s = store->get_mut(session_id)) {
      s->messages.push_back(std::move(message));
      s->touch();
      if (s->messages.size() > kMaxStoredMessages)
        s->messages.erase(s->messages.begin(), s->messages.end() - kMaxStoredMessages);
      found = true;
    }
  }
  auto saved = session::persist_appended(ctx, session_id);
  if (unsaved) *unsaved = saved ? std::string() : save_failure(saved.error());
  return found;
}

std::string persist_partial(state::Ctx& ctx, std::string_view session_id, std::string_view text,
                            std::string_view reasoning) {
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return {};
  std::string content = visible_text(trimmed);
  if (content.empty()) content = trimmed;
  auto m = ai::ChatMessage::assistant(content);
  m.thinking = opt_thinking(reasoning);
  store_message(ctx, session_id, std::move(m));
  return content;
}

std::vector<ai::ChatMessage> session_messages(state::Ctx& ctx, std::string_view session_id) {
  auto store = ctx.sessions.lock();
  if (session::Session* s = store->get_mut(session_id)) return s->messages;
  return {};
}

}  // namespace agent
