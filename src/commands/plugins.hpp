#pragma once
// The plug-in commands of the main window: the listing of the last synchronisation, switching a
// plug-in on or off (its id in disabled_plugins) and rescanning the folder. None fails: problems
// of single plug-in folders stay inside the synchronisation. Changes are audited by "local-user"
// after they are stored. Any thread; each blocks for the synchronisation it runs.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// {"dir": the plug-ins folder, "plugins": one entry per plug-in}; nothing is rescanned.
Json list_plugins(state::Ctx& ctx);
// Adds the id (untrimmed, once) to disabled_plugins, or removes every copy of it; saves the
// configuration, synchronises. {"ok": true}.
Result<Json> toggle_plugin(state::Ctx& ctx, std::string_view id, bool enabled);
// Synchronises. {"count": plug-ins found, disabled ones included, "ok": true}.
Json refresh_plugins(state::Ctx& ctx);

}  // namespace commands
