// The update commands that need no more than the context: the check and the download. The
// install (update_apply) restarts the application, so the desktop registers it.
#include "commands/updates.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "state/ctx.hpp"

namespace ipc {

void register_update_bodies(Dispatcher& d) {
  d.set_body("check_updates", [](Call& c) -> Answer {
    auto info = commands::check_updates(c.ctx_ptr().get(), update::Settings::from_build());
    if (!info) return Answer::failure(std::move(info.error()));
    return answer_ordered(commands::to_json(*info));
  });
  d.set_body("update_download", [](Call& c) {
    return answer(commands::update_download(c.ctx(), update::Settings::from_build()));
  });
}

}  // namespace ipc
