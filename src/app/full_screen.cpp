#include "app/full_screen.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "terminal/handle.hpp"
#include "terminal/turn.hpp"
#include "tui/full.hpp"
#include "util/utf8.hpp"

namespace app {

namespace {

class LineDriver final : public tui::full::Driver {
 public:
  LineDriver(std::shared_ptr<state::Ctx> ctx, tui::AppHandle app) : ctx_(std::move(ctx)), app_(std::move(app)) {}

  Result<tui::Flow> handle(const std::string& line, tui::Out& out,
                           const std::function<void(const nlohmann::json&)>&) override {
    if (!tui::quits(util::trim(line))) did_more_ = true;
    return tui::handle(ctx_, line, out, *app_.driver);
  }

  // Whether a line other than a quit was submitted.
  bool did_more() const { return did_more_.load(); }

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
  std::atomic<bool> did_more_{false};  // lines run on turn threads
};

}  // namespace

void run_full_screen(const std::shared_ptr<state::Ctx>& ctx, const tui::AppHandle& app) {
  auto driver = std::make_shared<LineDriver>(ctx, app);
  if (!tui::full::run_session(ctx, driver)) return;  // line mode takes over
  // A run whose input only quit leaves its records in the audit journal, as the line mode's does:
  // its exit does not wait for the disk.
  if (!driver->did_more()) ctx->audit.leave_in_journal();
  audit::record(*ctx, "local-cli", "app.quit", "tui", nlohmann::json{{"ui", "qav-ansi"}}, true);
  ctx->flush_deferred();  // the process ends without destructors
  app.exit(0);
}

}  // namespace app
