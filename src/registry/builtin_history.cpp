// The history tools: "truncate_history" and "compact_history" on the calling session.
#include <algorithm>

#include "registry/builtin_handlers.hpp"
#include "registry/params.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace registry::handlers {

namespace p = registry::params;

namespace {

constexpr std::string_view kNoSession = "Cannot determine the current session";
constexpr std::string_view kSessionNotFound = "Session not found";
constexpr std::string_view kCompactLead =
    "(Prior conversation has been compacted into a summary; continue based on the summary and the messages below.)\n"
    "History summary: ";

void saved_and_announced(state::Ctx& ctx, const std::string& session_id) {
  session::persist(ctx);
  worker::emit_ui(ctx, "sessions-updated", Json(session_id));
}

}  // namespace

Result<Json> truncate_history(state::Ctx& ctx, const Json& params, const std::string&,
                              const std::optional<std::string>& session_id, std::stop_token) {
  if (!session_id) return fail(std::string(kNoSession));
  const uint64_t keep = std::max<uint64_t>(p::count(params, "keep").value_or(12), 2);
  size_t dropped = 0, kept = 0;
  {
    auto store = ctx.sessions.lock();
    session::Session* s = store->get_mut(*session_id);
    if (!s) return fail(std::string(kSessionNotFound));
    const size_t n = s->messages.size();
    if (n > keep) {
      dropped = n - keep;
      s->messages.erase(s->messages.begin(), s->messages.begin() + static_cast<std::ptrdiff_t>(dropped));
      s->touch();
    }
    kept = s->messages.size();
  }
  if (dropped > 0) saved_and_announced(ctx, *session_id);
  return Json{{"dropped", dropped}, {"kept", kept}, {"truncated", true}};
}

Result<Json> compact_history(state::Ctx& ctx, const Json& params, const std::string&,
                             const std::optional<std::string>& session_id, std::stop_token) {
  if (!session_id) return fail(std::string(kNoSession));
  auto summary = p::nonblank(params, "summary");
  if (!summary)
    return fail("compact_history requires the summary parameter (a complete summary of the prior conversation)");
  size_t dropped = 0, kept = 0;
  {
    auto store = ctx.sessions.lock();
    session::Session* s = store->get_mut(*session_id);
    if (!s) return fail(std::string(kSessionNotFound));
    const size_t n = s->messages.size();
    const size_t tail = std::min<size_t>(n, 2);
    dropped = n - tail;
    std::vector<ai::ChatMessage> next;
    next.reserve(tail + 1);
    next.push_back(ai::ChatMessage::user(std::string(kCompactLead) + *summary));
    std::move(s->messages.end() - static_cast<std::ptrdiff_t>(tail), s->messages.end(), std::back_inserter(next));
    s->messages = std::move(next);
    s->touch();
    kept = s->messages.size();
  }
  saved_and_announced(ctx, *session_id);
  return Json{{"compacted", true}, {"dropped", dropped}, {"kept", kept}};
}

}  // namespace registry::handlers
