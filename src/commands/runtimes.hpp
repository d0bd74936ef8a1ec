#pragma once
// The runtime commands of the main window: the language runtimes that script tools and script
// runs use ("runtimes.json"). Each wraps the runtime module's operation with its answer and, for
// a change that was stored, one audit record by the local user; a refusal is passed on
// unchanged and audits nothing. Any thread; add and refresh start programs and block meanwhile.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// {"runtime": the stored record}; "解释器 id 与 path 不能为空".
Result<Json> add_runtime(state::Ctx& ctx, std::string_view id, std::string_view name, std::string_view path,
                         std::string_view lang);
// {"runtimes": the list as stored}; detects nothing.
Json list_runtimes(state::Ctx& ctx);
// Detects again: {"runtimes": the new list}.
Json refresh_runtimes(state::Ctx& ctx);
// {"removed": id}; "解释器 `{}` 不存在".
Result<Json> remove_runtime(state::Ctx& ctx, std::string_view id);
// {"id", "enabled"}; "解释器 `{}` 不存在".
Result<Json> set_runtime_enabled(state::Ctx& ctx, std::string_view id, bool enabled);

}  // namespace commands
