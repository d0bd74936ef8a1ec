#include "commands/chat.hpp"

#include <nlohmann/json.hpp>

#include "agent/stream_turn.hpp"
#include "agent/turn.hpp"
#include "engine/engine.hpp"
#include "platform/shell.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace commands {

using Json = nlohmann::json;

namespace {

constexpr size_t kNoteBodyBytes = 80;
constexpr std::string_view kMainWindow = "main";

Json messages_answer(const std::vector<ai::ChatMessage>& messages) {
  return Json{{"messages", util::json::to_value(messages)}};
}

// The pictures as given, none when absent: referred to, never copied (each may be 20 MB).
const std::vector<std::string>& images_of(const std::optional<std::vector<std::string>>& images) {
  static const std::vector<std::string> kNone;
  return images ? *images : kNone;
}

}  // namespace

Result<Json> chat(const std::shared_ptr<state::Ctx>& ctx, const OnUi& on_ui, const std::string& session_id,
                  const std::string& message, const std::optional<std::vector<std::string>>& images) {
  auto r = agent::chat_turn(ctx, session_id, message, images_of(images));
  if (!r) return fail(std::move(r.error()));
  notify_done(*ctx, on_ui, session_id, *r);
  return messages_answer(*r);
}

std::string stream_event_name(const std::string& event_name) {
  if (util::trim(event_name).empty()) return std::string(agent::kDefaultStreamEvent);
  return event_name;
}

Result<Json> chat_stream(const std::shared_ptr<state::Ctx>& ctx, const OnUi& on_ui, const std::string& session_id,
                         const std::string& message, const std::string& event_name,
                         const std::optional<std::vector<std::string>>& images) {
  auto r = engine::chat_stream_auto(ctx, session_id, message, images_of(images),
                                    stream_event_name(event_name));
  if (!r) return fail(std::move(r.error()));
  notify_done(*ctx, on_ui, session_id, *r);
  return messages_answer(*r);
}

Json chat_interrupt(state::Ctx& ctx, const std::string& session_id) { return engine::interrupt(ctx, session_id); }

DoneNote done_note(state::Ctx& ctx, std::string_view session_id, const std::vector<ai::ChatMessage>& messages) {
  std::string title = "QAV";
  {
    auto store = ctx.sessions.lock();
    for (const auto& s : store->sessions)
      if (s.id == session_id) {
        title = s.title;
        break;
      }
  }
  std::string body;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    body = util::cut_bytes_ellipsis(util::trim(it->content), kNoteBodyBytes);
    break;  // only the latest reply counts, empty or not
  }
  if (body.empty()) body = "任务执行完成";
  return {fmt::format("QAV · {}", title), std::move(body)};
}

void notify_done(state::Ctx& ctx, const OnUi& on_ui, std::string_view session_id,
                 const std::vector<ai::ChatMessage>& messages) {
  if (!on_ui) return;
  DoneNote note = done_note(ctx, session_id, messages);
  on_ui([note = std::move(note)] {
    if (!platform::window_exists(kMainWindow)) return;
    // Only a window known to be hidden leads on.
    auto visible = platform::window_visible(kMainWindow);
    if (!visible || *visible) return;
    (void)platform::notify_show(note.title, note.body);
  });
}

}  // namespace commands
