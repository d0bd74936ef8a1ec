#include "app/turn_driver.hpp"

#include <nlohmann/json.hpp>

#include "agent/auto_drive.hpp"
#include "agent/tool_round.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
#include "registry/backends.hpp"
#include "session/session.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"

namespace app {

namespace {

using nlohmann::json;

class Forward final : public agent::TurnObserver {
 public:
  explicit Forward(const tui::TurnEventFn& on_event) : on_event_(on_event) {}
  void round_start() override { on_event_(json{{"type", "round_start"}}); }
  void piece(ai::TokenKind kind, std::string_view text) override {
    if (kind != ai::TokenKind::Text && kind != ai::TokenKind::Thinking) return;
    on_event_(json{{"type", kind == ai::TokenKind::Text ? "delta" : "think"}, {"text", text}});
  }
  void usage(state::Ctx& ctx, const std::string& session_id, const json& payload) override {
    agent::TurnObserver::usage(ctx, session_id, payload);  // "chat-usage" as in every turn
    json ev = payload;
    ev["type"] = "usage";
    on_event_(ev);
  }
  void net_retry(uint32_t attempt, const std::string& error) override {
    on_event_(json{{"type", "net_retry"}, {"attempt", attempt}, {"error", error}});
  }
  void tool_event(const json& event) override { on_event_(event); }
  void continued(const std::string& visible) override { on_event_(json{{"type", "continue"}, {"visible", visible}}); }

 private:
  const tui::TurnEventFn& on_event_;
};

class EngineDriver final : public tui::TurnDriver {
 public:
  Result<std::vector<ai::ChatMessage>> run(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                           std::string_view text, std::vector<std::string> images,
                                           const tui::TurnEventFn& on_event, std::stop_token stop) override {
    std::string id(session_id);
    if (id.empty()) id = ctx->sessions.lock()->active;
    // The caller's stop reaches the turn through the session's stop flag.
    std::stop_callback on_stop(stop, [&] { agent::request_stop(ctx->turns, id); });
    Forward forward(on_event);
    // Each turn of the auto-drive loop closes with its own "final" or "error".
    auto one = [&](std::string_view message, const std::vector<std::string>& imgs,
                   const agent::TurnOptions& options) -> Result<std::vector<ai::ChatMessage>> {
      auto r = agent::run_turn(ctx, id, message, imgs, &forward, options);
      if (!r) {
        on_event(json{{"type", "error"}, {"error", r.error()}, {"interrupted", r.error() == agent::kInterrupted}});
        return fail("{}", r.error());
      }
      on_event(json{{"type", "final"}, {"messages", util::json::to_value(r->messages)}, {"silent_save", r->memory_only}});
      return std::move(r->messages);
    };
    return agent::auto_drive(ctx, id, text, images, one);
  }
};

}  // namespace

std::shared_ptr<tui::TurnDriver> engine_driver() { return std::make_shared<EngineDriver>(); }

void install_turn_seams(state::Ctx& ctx) {
  ctx.backends.set_sub_turn([](state::Ctx& c, const std::string& session_id, const std::string& message,
                               std::stop_token) { return agent::chat_turn(c.shared_from_this(), session_id, message); });
  shellbg::set_follow_up(ctx, [](state::Ctx& c, const std::string& session_id, const std::string& message,
                                 std::stop_token) -> Result<void> {
    agent::AutoDriveOptions options;
    options.from_user = false;  // a job's report is no message of the user
    auto r = agent::chat_turn_auto(c.shared_from_this(), session_id, message, {}, options);
    if (!r) return fail("{}", r.error());
    return {};
  });
}

}  // namespace app
