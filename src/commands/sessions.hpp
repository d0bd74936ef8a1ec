#pragma once
// The session commands of the main window. The two readers merge what other processes wrote into
// "sessions.json" first; the writers change the store under the sessions lock, then save it with
// session::persist, which merges the file again under its lock, so a turn another process saved
// a moment ago stays and an edit made here survives that process's next save. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

inline constexpr std::string_view kNoSession = "会话不存在";

// {"active", "sessions": [{color, count, created, favorite, id, preview, title, updated}]}:
// favourites first, then the latest `updated` first, else store order.
Json list_sessions(state::Ctx& ctx);
// {"id", "messages"}; an empty id names the active session, an unknown one has no messages.
Json get_session(state::Ctx& ctx, std::string_view id);
// A new active session. {"id"}.
Json create_session(state::Ctx& ctx, std::string_view title);
// {"active", "deleted": true}; never leaves the store empty.
Json delete_session(state::Ctx& ctx, std::string_view id);
// Favourites are kept and counted as skipped. {"active", "deleted", "skipped"}.
Json delete_sessions(state::Ctx& ctx, const std::vector<std::string>& ids);
Result<Json> rename_session(state::Ctx& ctx, std::string_view id, std::string_view title);
// Removes the messages; an empty id names the active session.
Result<Json> clear_session(state::Ctx& ctx, std::string_view id);
Result<Json> set_active_session(state::Ctx& ctx, std::string_view id);
// Stores the trimmed colour when it is a hex colour (#rgb, #rgba, #rrggbb, #rrggbbaa), else
// clears it; answers the colour as given.
Result<Json> set_session_color(state::Ctx& ctx, std::string_view id, std::string_view color);
Result<Json> set_session_favorite(state::Ctx& ctx, std::string_view id, bool favorite);

}  // namespace commands
