#pragma once
// The window's chat commands: a plain turn in this process (chat), the streamed turn that the
// engine routes to the worker when one is up (chat_stream), stopping a session's turn in either
// process (chat_interrupt), and the desktop notification of a finished turn while the window
// is hidden (notify_done). Any thread; the turns block their caller until they end.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/records.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// Runs `fn` on the window's thread (the dispatcher's App::on_ui).
using OnUi = std::function<void(std::function<void()>)>;

// One plain turn in this process, never in the worker and never auto-driven: {"messages"}.
Result<nlohmann::json> chat(const std::shared_ptr<state::Ctx>& ctx, const OnUi& on_ui, const std::string& session_id,
                            const std::string& message, const std::optional<std::vector<std::string>>& images);

// The event name of a streamed turn: "chat-stream" for a blank one, else the name as sent.
std::string stream_event_name(const std::string& event_name);

// The streamed turn with auto-drive, through the engine: {"messages"}.
Result<nlohmann::json> chat_stream(const std::shared_ptr<state::Ctx>& ctx, const OnUi& on_ui,
                                   const std::string& session_id, const std::string& message,
                                   const std::string& event_name,
                                   const std::optional<std::vector<std::string>>& images);

// {"id", "interrupted"}; never fails.
nlohmann::json chat_interrupt(state::Ctx& ctx, const std::string& session_id);

// What a finished turn's notification says: "QAV · {title}" (the session's title, "QAV" when
// no session has the id) and the latest assistant reply, trimmed and cut at 80 bytes on a
// character boundary with "…", or "任务执行完成" when it is empty.
struct DoneNote {
  std::string title;
  std::string body;
};
DoneNote done_note(state::Ctx& ctx, std::string_view session_id, const std::vector<ai::ChatMessage>& messages);

// Shows done_note as a desktop notification when the main window exists and is known to be
// hidden; nothing otherwise. Never fails.
void notify_done(state::Ctx& ctx, const OnUi& on_ui, std::string_view session_id,
                 const std::vector<ai::ChatMessage>& messages);

}  // namespace commands
