#include "commands/plugins.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "util/json.hpp"

namespace ipc {

void register_plugin_bodies(Dispatcher& d) {
  d.set_body("list_plugins", [](Call& c) { return answer(commands::list_plugins(c.ctx())); });
  d.set_body("toggle_plugin",
             [](Call& c) { return answer(commands::toggle_plugin(c.ctx(), c.str("id"), c.boolean("enabled"))); });
  d.set_body("refresh_plugins", [](Call& c) { return answer(commands::refresh_plugins(c.ctx())); });
}

}  // namespace ipc
