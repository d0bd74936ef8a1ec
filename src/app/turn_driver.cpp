#include "app/turn_driver.hpp"

#include <nlohmann/json.hpp>

#include "agent/auto_drive.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
#include "engine/engine.hpp"
#include "registry/backends.hpp"
#include "session/session.hpp"
#include "shellbg/report.hpp"
#include "state/ctx.hpp"
#include "terminal/handle.hpp"

namespace app {

namespace {

class EngineDriver final : public tui::TurnDriver {
 public:
  Result<std::vector<ai::ChatMessage>> run(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                           std::string_view text, std::vector<std::string> images,
                                           const tui::TurnEventFn& on_event, std::stop_token stop) override {
    std::string id(session_id);
    if (id.empty()) id = ctx->sessions.lock()->active;
    agent::AutoDriveOptions options;
    // The caller's stop reaches the loop's stop flag, and with it every turn and what it started.
    options.turn.cancel = stop;
    // The user watches the answer stream: a stopped round keeps what was shown.
    options.turn.stream_stops = true;
    // Each turn of the auto-drive loop closes with its own "final" or "error".
    auto one = [&](std::string_view message, const std::vector<std::string>& imgs, const agent::TurnOptions& o) {
      return agent::stream_turn(ctx, id, message, imgs, on_event, o);
    };
    return agent::auto_drive(ctx, id, text, images, one, options);
  }
};

// A job's follow-up turn shown as it runs: the report, then the answer as it streams.
Result<void> shown_follow_up(const std::shared_ptr<state::Ctx>& ctx, const std::string& session_id,
                             const std::string& report, agent::AutoDriveOptions options, tui::Out& out) {
  options.turn.stream_stops = true;
  out.line_with_kind(tui::MsgKind::Separator, "───");
  out.line_with_kind(tui::MsgKind::Info, report);
  tui::TurnPrinter printer(out);
  auto one = [&](std::string_view message, const std::vector<std::string>& imgs, const agent::TurnOptions& turn) {
    return agent::stream_turn(ctx, session_id, message, imgs, [&](const nlohmann::json& ev) { printer(ev); }, turn);
  };
  auto r = agent::auto_drive(ctx, session_id, report, {}, one, options);
  printer.end_pieces();
  if (!r) {
    out.line_with_kind(tui::MsgKind::Error, r.error());
    return fail("{}", r.error());
  }
  return {};
}

}  // namespace

std::shared_ptr<tui::TurnDriver> engine_driver() { return std::make_shared<EngineDriver>(); }

void install_turn_seams(state::Ctx& ctx, std::shared_ptr<tui::BackgroundOut> shown) {
  // Sub-agent turns and job reports take the engine's road: the worker when one is up.
  engine::install_seams(ctx);
  if (!shown) return;
  shellbg::set_follow_up(ctx, [shown](state::Ctx& c, const std::string& session_id, const std::string& message,
                                      std::stop_token stop) -> Result<void> {
    // While a terminal shows its output, the report and the answer are printed as they come.
    if (auto out = shown->make()) {
      agent::AutoDriveOptions options;
      options.from_user = false;  // a job's report is no message of the user
      options.turn.cancel = std::move(stop);
      return shown_follow_up(c.shared_from_this(), session_id, message, options, *out);
    }
    auto r = engine::chat_auto(c.shared_from_this(), session_id, message, {}, engine::ChatOptions{std::move(stop), false});
    if (!r) return fail("{}", r.error());
    return {};
  });
}

}  // namespace app
