#include "commands/compress.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/oneshot.hpp"
#include "audit/audit.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"

namespace commands {

namespace {

constexpr std::string_view kCompressNoSession = "会话不存在";

session::Session* find_session_in(session::SessionStore& store, std::string_view id) {
  auto it = std::ranges::find(store.sessions, id, &session::Session::id);
  return it == store.sessions.end() ? nullptr : &*it;
}

}  // namespace

Result<Json> compress_session(state::Ctx& ctx, std::string_view session_id, std::stop_token stop) {
  std::string id(session_id);
  std::vector<ai::ChatMessage> convo;
  size_t summarised = 0;  // messages the session held when the summary began, system ones included
  session::merge_from_disk(ctx, true);
  {
    auto store = ctx.sessions.lock();
    if (id.empty()) id = store->active;
    auto* s = find_session_in(*store, id);
    if (!s) return fail(std::string(kCompressNoSession));
    summarised = s->messages.size();
    for (const auto& m : s->messages)
      if (m.role != "system") convo.push_back(m);
  }
  if (convo.size() < 4) return fail("对话内容太少，无需压缩");

  std::vector<ai::ChatMessage> request{ai::ChatMessage::system(std::string(kCompressPrompt))};
  for (const auto& m : convo) request.push_back(ai::ChatMessage::user(fmt::format("【{}】{}", m.role == "user" ? "用户" : "AI", m.content)));
  auto summary = ai::chat(ctx, request, stop);
  if (!summary) return fail(std::move(summary.error()));

  size_t before = 0;
  {
    auto store = ctx.sessions.lock();
    auto* s = find_session_in(*store, id);
    if (!s) return fail(std::string(kCompressNoSession));
    before = s->messages.size();
    std::vector<ai::ChatMessage> next{
        ai::ChatMessage::system(fmt::format("以下是对此前对话的压缩摘要，请结合它继续对话：\n\n{}", *summary))};
    // What a turn appended while the model summarised was not summarised: it stays, in order.
    if (before > summarised)
      next.insert(next.end(), std::make_move_iterator(s->messages.begin() + static_cast<std::ptrdiff_t>(summarised)),
                  std::make_move_iterator(s->messages.end()));
    s->messages = std::move(next);
    s->touch();
  }
  session::persist(ctx);
  audit::record(ctx, "local-app", "session.compress", id, Json{{"messages_before", before}}, true);

  Json messages = Json::array();
  {
    auto store = ctx.sessions.lock();
    if (auto* s = find_session_in(*store, id))
      for (const auto& m : s->messages) messages.push_back(util::json::to_value(m));
  }
  return Json{{"messages", std::move(messages)}, {"messages_before", before}, {"summary", std::move(*summary)}};
}

}  // namespace commands
