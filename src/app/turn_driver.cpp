#include "app/turn_driver.hpp"

#include <nlohmann/json.hpp>

#include "agent/auto_drive.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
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

namespace {

// A job's follow-up turn shown as it runs: the report, then the answer as it streams.
Result<void> shown_follow_up(const std::shared_ptr<state::Ctx>& ctx, const std::string& session_id,
                             const std::string& report, const agent::AutoDriveOptions& options, tui::Out& out,
                             std::stop_token stop) {
  std::stop_callback on_stop(stop, [&] { agent::request_stop(ctx->turns, session_id); });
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

void install_turn_seams(state::Ctx& ctx, std::shared_ptr<tui::BackgroundOut> shown) {
  ctx.backends.set_sub_turn([](state::Ctx& c, const std::string& session_id, const std::string& message,
                               std::stop_token) { return agent::chat_turn(c.shared_from_this(), session_id, message); });
  shellbg::set_follow_up(ctx, [shown](state::Ctx& c, const std::string& session_id, const std::string& message,
                                      std::stop_token stop) -> Result<void> {
    agent::AutoDriveOptions options;
    options.from_user = false;  // a job's report is no message of the user
    // While a terminal shows its output, the report and the answer are printed as they come.
    if (auto out = shown ? shown->make() : std::nullopt)
      return shown_follow_up(c.shared_from_this(), session_id, message, options, *out, stop);
    auto r = agent::chat_turn_auto(c.shared_from_this(), session_id, message, {}, options);
    if (!r) return fail("{}", r.error());
    return {};
  });
}

}  // namespace app
