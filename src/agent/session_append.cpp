#include "agent/session_append.hpp"

#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"

namespace agent {

bool store_message(state::Ctx& ctx, std::string_view session_id, ai::ChatMessage message) {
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
  session::persist(ctx);
  return found;
}

std::vector<ai::ChatMessage> session_messages(state::Ctx& ctx, std::string_view session_id) {
  auto store = ctx.sessions.lock();
  if (session::Session* s = store->get_mut(session_id)) return s->messages;
  return {};
}

}  // namespace agent
