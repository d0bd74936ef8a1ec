#include "registry/registry.hpp"

#include <algorithm>

#include "audit/audit.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace registry {

namespace {

// A schema that declares an object must declare at least one property: the model relies on it.
bool schema_ok(const Json& p) {
  if (!p.is_object()) return true;
  auto type = p.find("type");
  if (type == p.end() || !type->is_string() || type->get_ref<const std::string&>() != "object") return true;
  auto props = p.find("properties");
  return props != p.end() && props->is_object() && !props->empty();
}

bool same_name(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

}  // namespace

Json empty_object_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

bool is_user_code(const ToolKind& kind) {
  return std::holds_alternative<kind::Script>(kind) || std::holds_alternative<kind::Interpreter>(kind);
}

Result<ToolDef> register_opts(state::Ctx& ctx, std::string_view name, std::string_view description, Json parameters,
                              ToolKind kind, std::string_view created_by, bool overwrite) {
  const std::string trimmed(util::trim(name));
  if (trimmed.empty()) return fail("Tool name cannot be empty");
  // MCP tools keep the schema their server gives: a tool without arguments is still a tool.
  const bool checked = std::holds_alternative<kind::Builtin>(kind) || std::holds_alternative<kind::Remote>(kind);
  if (checked && !schema_ok(parameters))
    return fail(
        "parameters.properties cannot be empty: declare every parameter with name, type and description — the "
        "model relies on this schema to pass arguments correctly");
  if (parameters.is_null()) parameters = empty_object_schema();
  const std::string now = util::now_ts();
  const std::string desc(util::trim(description));

  ToolDef copy;
  {
    auto tools = ctx.tools.lock();
    auto it = std::find_if(tools->begin(), tools->end(), [&](const ToolDef& t) { return same_name(t.name, trimmed); });
    if (it != tools->end()) {
      if (!overwrite) return fail("Tool `{}` already exists", trimmed);
      if (!is_user_code(it->kind))
        return fail("Tool `{}` is a system/remote tool and cannot be overwritten; choose a different name", trimmed);
      it->description = desc;
      it->parameters = std::move(parameters);
      it->kind = std::move(kind);
      it->created_by = std::string(created_by);
      it->created_at = now;
      copy = *it;
    } else {
      ToolDef t{"tool-" + util::uuid_simple(), trimmed, desc, std::move(parameters), std::move(kind),
                std::string(created_by), now, true};
      tools->push_back(t);
      copy = std::move(t);
    }
  }
  ctx.save_tools();
  return copy;
}

Result<bool> set_enabled(state::Ctx& ctx, std::string_view id, bool enabled) {
  {
    auto tools = ctx.tools.lock();
    auto it = std::find_if(tools->begin(), tools->end(), [&](const ToolDef& t) { return t.id == id; });
    if (it == tools->end()) return fail("Tool `{}` does not exist", id);
    it->enabled = enabled;
  }
  ctx.save_tools();
  audit::record(ctx, "local-app", enabled ? "tool.enable" : "tool.disable", id, Json{{"enabled", enabled}}, true);
  return enabled;
}

Result<std::string> remove(state::Ctx& ctx, std::string_view id) {
  {
    auto tools = ctx.tools.lock();
    if (std::any_of(tools->begin(), tools->end(), [&](const ToolDef& t) { return t.id == id && t.is_builtin(); }))
      return fail("Builtin tools cannot be deleted");
    if (std::erase_if(*tools, [&](const ToolDef& t) { return t.id == id; }) == 0)
      return fail("Tool `{}` does not exist", id);
  }
  ctx.save_tools();
  return std::string(id);
}

state::StoreFile reload_custom_tools(state::Ctx& ctx) { return ctx.tools.reload(); }

Json relax_json_strings(Json value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    std::string_view rest = util::trim(s);
    if (!rest.empty() && (rest.front() == '{' || rest.front() == '[')) {
      if (auto parsed = util::json::parse(s)) return std::move(*parsed);
    }
    return value;
  }
  if (value.is_array() || value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) *it = relax_json_strings(std::move(*it));
  }
  return value;
}

}  // namespace registry
