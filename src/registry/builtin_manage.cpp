// The tools by which the model curates its own equipment: "add_tool", "delete_tool", "skill".
#include <fmt/format.h>

#include <algorithm>

#include "ai/skill_search.hpp"
#include "memory/memory.hpp"
#include "registry/builtin_handlers.hpp"
#include "registry/params.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace registry::handlers {

namespace p = registry::params;

namespace {

// The first tool whose name equals `name` with ASCII letters folded.
std::optional<ToolDef> find_by_name(state::Ctx& ctx, std::string_view name) {
  const std::string folded = util::ascii_lower(name);
  return ctx.tools.with([&](const std::vector<ToolDef>& list) -> std::optional<ToolDef> {
    for (const auto& t : list)
      if (util::ascii_lower(t.name) == folded) return t;
    return std::nullopt;
  });
}

}  // namespace

Result<Json> add_tool(state::Ctx& ctx, const Json& params, const std::string& invoked_by,
                      const std::optional<std::string>&, std::stop_token) {
  const std::string name = p::text_or(params, "name");
  const std::string description = p::text_or(params, "description");
  const std::string runtime_id = p::text_or(params, "runtime");
  const std::string code = p::text_or(params, "code");
  if (name.empty() || runtime_id.empty() || code.empty()) return fail("add_tool requires name / runtime / code parameters");
  auto rt = ctx.runtimes.with([&](const std::vector<runtime::Runtime>& list) { return runtime::get(list, runtime_id); });
  if (!rt)
    return fail("Interpreter `{}` is not registered; refresh the runtime detection on the Tools page first", runtime_id);
  if (!rt->enabled) return fail("Interpreter `{}` is paused; cannot be used for a new tool", runtime_id);
  // Code tools that someone else made (the user, a plug-in) keep their code: a trusted name must
  // not start running the model's code unnoticed.
  if (auto existing = find_by_name(ctx, util::trim(name));
      existing && is_user_code(existing->kind) && existing->created_by != invoked_by)
    return fail("Tool `{}` was not created by the model and cannot be overwritten; choose a different name",
                existing->name);
  const Json schema = {{"additionalProperties", true}, {"properties", Json::object()}, {"type", "object"}};
  auto stored = register_opts(ctx, name, description, schema, kind::Interpreter{runtime_id, code}, invoked_by, true);
  if (!stored) return fail(stored.error());
  return Json{{"id", stored->id}, {"registered", stored->name}, {"runtime", runtime_id}};
}

Result<Json> delete_tool(state::Ctx& ctx, const Json& params, const std::string&, const std::optional<std::string>&,
                         std::stop_token) {
  auto name = p::nonblank(params, "name");
  if (!name) return fail("delete_tool requires the name parameter");
  auto found = find_by_name(ctx, *name);
  if (!found) return fail("Tool `{}` does not exist", *name);
  if (!is_user_code(found->kind)) return fail("Tool `{}` is a system/remote tool and cannot be deleted", *name);
  auto r = remove(ctx, found->id);
  if (!r) return fail(r.error());
  return Json{{"deleted", found->name}, {"id", found->id}};
}

Result<Json> skill(state::Ctx& ctx, const Json& params, const std::string& invoked_by,
                   const std::optional<std::string>&, std::stop_token) {
  const std::string action = p::text_or(params, "action", "search");
  if (action == "search") return ai::skill_search(ctx, params);
  if (action != "save") return fail("skill action must be save or search, got `{}`", action);
  const std::string name = p::text_or(params, "name");
  const std::string summary = p::text_or(params, "summary");
  if (util::trim(name).empty() || util::trim(summary).empty()) return fail("skill(save) requires name and summary");
  auto s = memory::add_skill(ctx.memory_store, name, summary, invoked_by);
  return Json{{"id", s.id}, {"saved", s.name}};
}

}  // namespace registry::handlers
