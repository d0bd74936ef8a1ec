#include "app/turn_driver.hpp"

#include "agent/auto_drive.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
#include "registry/backends.hpp"
#include "session/session.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"

namespace app {

namespace {

class EngineDriver final : public tui::TurnDriver {
 public:
  Result<std::vector<ai::ChatMessage>> run(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                           std::string_view text, std::vector<std::string> images,
                                           const tui::TurnEventFn& on_event, std::stop_token stop) override {
    std::string id(session_id);
    if (id.empty()) id = ctx->sessions.lock()->active;
    // The caller's stop reaches the turn through the session's stop flag.
    std::stop_callback on_stop(stop, [&] { agent::request_stop(ctx->turns, id); });
    // Each turn of the auto-drive loop closes with its own "final" or "error".
    auto one = [&](std::string_view message, const std::vector<std::string>& imgs, const agent::TurnOptions& options) {
      return agent::stream_turn(ctx, id, message, imgs, on_event, options);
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
