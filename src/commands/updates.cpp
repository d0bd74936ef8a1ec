#include "commands/updates.hpp"

#include "app/version.hpp"
#include "commands/version.hpp"
#include "events/bus.hpp"
#include "state/ctx.hpp"
#include "update/version.hpp"
#include "util/task.hpp"

namespace commands {

using Json = nlohmann::json;

Result<UpdateInfo> check_updates(state::Ctx* ctx, const update::Settings& settings) {
  auto latest = update::fetch_latest(settings);
  if (!latest) return fail(std::move(latest.error()));
  return make_update_info(std::string(app::kVersion), latest->version, latest->notes, latest->url,
                          ctx ? update::read_state(*ctx) : std::nullopt);
}

Result<Json> update_download(state::Ctx& ctx, const update::Settings& settings) {
  auto done = update::download_update(ctx, settings);
  if (!done) return fail(std::move(done.error()));
  ctx.events.emit("update-state", *done);
  return done;
}

}  // namespace commands

namespace update {

void auto_update_task(state::Ctx& ctx, const Settings& settings, std::stop_token stop, std::chrono::milliseconds delay) {
  if (!util::sleep_for(stop, delay)) return;
  auto latest = fetch_latest(settings);
  if (!latest || !update::version_gt(latest->version, app::kVersion)) return;
  if (auto record = read_state(ctx);
      record && commands::make_update_info({}, latest->version, {}, {}, record).downloaded) {
    ctx.events.emit("update-state", *record);
    return;
  }
  if (auto done = download_update(ctx, settings, stop)) ctx.events.emit("update-state", *done);
}

}  // namespace update
