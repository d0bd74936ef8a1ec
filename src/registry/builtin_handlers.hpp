#pragma once
// The built-in handlers of this module, one function each, with the signature of BuiltinHandler.
// install_registry_handlers (builtin_dispatch.hpp) puts them into the context's Backends.
#include <optional>
#include <stop_token>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace registry::handlers {

using util::json::Json;

#define QAV_BUILTIN_HANDLER(name)                                                                   \
  Result<Json> name(state::Ctx& ctx, const Json& params, const std::string& invoked_by,            \
                    const std::optional<std::string>& session_id, std::stop_token stop)

// Goals and to-do items.
QAV_BUILTIN_HANDLER(plan);
QAV_BUILTIN_HANDLER(plan_update);
QAV_BUILTIN_HANDLER(todo_write);
// The model's own tools and its skill library.
QAV_BUILTIN_HANDLER(add_tool);
QAV_BUILTIN_HANDLER(delete_tool);
QAV_BUILTIN_HANDLER(skill);
// The calling session's history.
QAV_BUILTIN_HANDLER(truncate_history);
QAV_BUILTIN_HANDLER(compact_history);

#undef QAV_BUILTIN_HANDLER

}  // namespace registry::handlers
