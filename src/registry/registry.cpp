#include "registry/registry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "audit/audit.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace registry {

namespace {

// A schema that declares an object must declare at least one property: the model relies on it.
// One that says outright that any member goes ("additionalProperties": true) is free-form.
bool schema_ok(const Json& p) {
  if (!p.is_object()) return true;
  auto type = p.find("type");
  if (type == p.end() || !type->is_string() || type->get_ref<const std::string&>() != "object") return true;
  if (auto extra = p.find("additionalProperties"); extra != p.end() && extra->is_boolean() && extra->get<bool>())
    return true;
  auto props = p.find("properties");
  return props != p.end() && props->is_object() && !props->empty();
}

}  // namespace

Json empty_object_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

bool is_user_code(const ToolKind& kind) {
  return std::holds_alternative<kind::Script>(kind) || std::holds_alternative<kind::Interpreter>(kind);
}

Result<ToolDef> register_opts(state::Ctx& ctx, std::string_view name, std::string_view description, Json parameters,
                              ToolKind kind, std::string_view created_by, bool overwrite) {
  std::vector<NewTool> one;
  one.push_back({std::string(name), std::string(description), std::move(parameters), std::move(kind),
                 std::string(created_by)});
  return std::move(register_all(ctx, std::move(one), overwrite).front());
}

std::vector<Result<ToolDef>> register_all(state::Ctx& ctx, std::vector<NewTool> tools, bool overwrite) {
  std::vector<Result<ToolDef>> out;
  out.reserve(tools.size());
  const std::string now = util::now_ts();
  bool changed = false;
  {
    auto list = ctx.tools.lock();
    // Names in lower case to their first tool, so that a large batch is not quadratic.
    std::unordered_map<std::string, size_t> by_name;
    for (size_t i = 0; i < list->size(); ++i) by_name.emplace(util::ascii_lower((*list)[i].name), i);

    for (auto& nt : tools) {
      const std::string trimmed(util::trim(nt.name));
      if (trimmed.empty()) {
        out.push_back(fail("Tool name cannot be empty"));
        continue;
      }
      // MCP tools keep the schema their server gives: a tool without arguments is still a tool.
      const bool checked = std::holds_alternative<kind::Builtin>(nt.kind) || std::holds_alternative<kind::Remote>(nt.kind);
      if (checked && !schema_ok(nt.parameters)) {
        out.push_back(fail(
            "parameters.properties cannot be empty: declare every parameter with name, type and description — the "
            "model relies on this schema to pass arguments correctly"));
        continue;
      }
      if (nt.parameters.is_null()) nt.parameters = empty_object_schema();
      const std::string desc(util::trim(nt.description));

      auto [it, fresh] = by_name.emplace(util::ascii_lower(trimmed), list->size());
      if (!fresh) {
        ToolDef& t = (*list)[it->second];
        if (!overwrite) {
          out.push_back(fail("Tool `{}` already exists", trimmed));
          continue;
        }
        if (!is_user_code(t.kind)) {
          out.push_back(fail("Tool `{}` is a system/remote tool and cannot be overwritten; choose a different name", trimmed));
          continue;
        }
        t.description = desc;
        t.parameters = std::move(nt.parameters);
        t.kind = std::move(nt.kind);
        t.created_by = std::move(nt.created_by);
        t.created_at = now;
        out.push_back(t);
      } else {
        list->push_back(ToolDef{"tool-" + util::uuid_simple(), trimmed, desc, std::move(nt.parameters),
                                std::move(nt.kind), std::move(nt.created_by), now, true});
        out.push_back(list->back());
      }
      changed = true;
    }
  }
  if (changed) ctx.save_tools();
  return out;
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
