#include "commands/plugins.hpp"

#include <algorithm>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "plugins/sync.hpp"
#include "plugins/table.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"

namespace commands {

Json list_plugins(state::Ctx& ctx) { return plugins::list(ctx); }

Result<Json> toggle_plugin(state::Ctx& ctx, std::string_view id, bool enabled) {
  auto changed = ctx.change_config([&](config::Config& c) {
    auto& list = c.disabled_plugins;
    if (enabled) std::erase(list, id);
    else if (std::ranges::find(list, id) == list.end()) list.emplace_back(id);
  });
  if (!changed) return fail(std::move(changed.error()));
  plugins::sync(ctx);
  audit::record(ctx, "local-user", "plugin.toggle", id, Json{{"enabled", enabled}}, true);
  return Json{{"ok", true}};
}

Json refresh_plugins(state::Ctx& ctx) {
  plugins::sync(ctx);
  const size_t count = ctx.plugins.list.with([](const std::vector<plugins::Plugin>& l) { return l.size(); });
  audit::record(ctx, "local-user", "plugin.refresh", "plugins", Json{{"count", count}}, true);
  return Json{{"count", count}, {"ok", true}};
}

}  // namespace commands
