#include "app/full_screen.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "terminal/handle.hpp"
#include "terminal/turn.hpp"
#include "tui/full.hpp"

namespace app {

namespace {

class LineDriver final : public tui::full::Driver {
 public:
  LineDriver(std::shared_ptr<state::Ctx> ctx, tui::AppHandle app) : ctx_(std::move(ctx)), app_(std::move(app)) {}

  Result<tui::Flow> handle(const std::string& line, tui::Out& out,
                           const std::function<void(const nlohmann::json&)>&) override {
    return tui::handle(ctx_, line, out, *app_.driver);
  }

  void attach_background(std::shared_ptr<tui::OutChannel> channel) override {
    if (app_.background) app_.background->attach(std::move(channel));
  }

  void shown() override {
    if (app_.ready) app_.ready();
  }

  bool request_stop() override {
    const std::string id = ctx_->sessions.lock()->active;
    return !id.empty() && tui::request_stop(*ctx_, id);
  }

 private:
  std::shared_ptr<state::Ctx> ctx_;
  tui::AppHandle app_;
};

}  // namespace

void run_full_screen(const std::shared_ptr<state::Ctx>& ctx, const tui::AppHandle& app) {
  if (!tui::full::run_session(ctx, std::make_shared<LineDriver>(ctx, app))) return;  // line mode takes over
  audit::record(*ctx, "local-cli", "app.quit", "tui", nlohmann::json{{"ui", "qav-ansi"}}, true);
  ctx->flush_deferred();  // the process ends without destructors
  app.exit(0);
}

}  // namespace app
