#include "registry/builtin_dispatch.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "registry/builtin_handlers.hpp"
#include "registry/desktop_tools.hpp"
#include "state/ctx.hpp"

namespace registry {

using util::json::Json;

bool is_builtin_handler(std::string_view handler) {
  return std::find(kBuiltinHandlers.begin(), kBuiltinHandlers.end(), handler) != kBuiltinHandlers.end();
}

Result<Json> builtin_invoke(state::Ctx& ctx, std::string_view handler, const Json& params, std::string_view invoked_by,
                            const std::optional<std::string>& session_id, std::stop_token stop) {
  if (!is_builtin_handler(handler)) return fail("Unknown builtin handler `{}`", handler);
  BuiltinHandler fn = ctx.backends.builtin(handler);
  if (!fn) return fail("The built-in tool `{}` is not available in this build yet", handler);
  return fn(ctx, params, std::string(invoked_by), session_id, stop);
}

namespace {

// The switches are read once per call, before anything else, so a tool switched off in the
// settings refuses even a call that was offered to the model before the change.
Result<Json> screen(state::Ctx& ctx, const Json& p, const std::string&, const std::optional<std::string>&,
                    std::stop_token stop) {
  const bool on = ctx.config.lock()->tool_screen;
  if (!on) return screen_tool(false, p, {}, stop);
  return screen_tool(true, p, ctx.image_dir(), stop);
}

Result<Json> mouse(state::Ctx& ctx, const Json& p, const std::string&, const std::optional<std::string>&,
                   std::stop_token stop) {
  const bool on = ctx.config.lock()->tool_mouse;
  return mouse_tool(on, p, stop);
}

Result<Json> keyboard(state::Ctx& ctx, const Json& p, const std::string&, const std::optional<std::string>&,
                      std::stop_token stop) {
  const bool on = ctx.config.lock()->tool_keyboard;
  return keyboard_tool(on, p, stop);
}

}  // namespace

void install_registry_handlers(state::Ctx& ctx) {
  ctx.backends.set_builtin("plan", handlers::plan);
  ctx.backends.set_builtin("plan_update", handlers::plan_update);
  ctx.backends.set_builtin("todo_write", handlers::todo_write);
  ctx.backends.set_builtin("add_tool", handlers::add_tool);
  ctx.backends.set_builtin("delete_tool", handlers::delete_tool);
  ctx.backends.set_builtin("skill", handlers::skill);
  ctx.backends.set_builtin("truncate_history", handlers::truncate_history);
  ctx.backends.set_builtin("compact_history", handlers::compact_history);
  ctx.backends.set_builtin("screen", screen);
  ctx.backends.set_builtin("mouse", mouse);
  ctx.backends.set_builtin("keyboard", keyboard);
}

}  // namespace registry
