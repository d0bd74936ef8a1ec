#include "ai/tool_listing.hpp"

#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>

#include "config/config.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "util/casemap.hpp"

namespace ai {

using util::json::Json;

namespace {

std::string hint_at(const Json& schema, std::size_t depth);

std::string signature_at(const Json& schema, std::size_t depth) {
  if (!schema.is_object()) return {};
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object() || props->empty()) return {};
  std::set<std::string, std::less<>> required;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array())
    for (const auto& n : *r)
      if (n.is_string()) required.insert(n.get<std::string>());
  // Json objects keep their keys sorted byte by byte, which is the order the items need.
  std::string items;
  for (auto it = props->begin(); it != props->end(); ++it) {
    if (!items.empty()) items += ',';
    items += it.key();
    items += ':';
    items += hint_at(it.value(), depth + 1);
    if (!required.contains(it.key())) items += "(optional)";
  }
  return "{\"" + items + "\"}";
}

std::string hint_at(const Json& schema, std::size_t depth) {
  if (depth >= kSchemaDepthCap || !schema.is_object()) return "any";
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    const auto& type = t->get_ref<const std::string&>();
    if (type == "object") {
      std::string sig = signature_at(schema, depth);
      return sig.empty() ? "object" : sig;
    }
    if (type == "array") {
      auto items = schema.find("items");
      return "[" + (items == schema.end() ? std::string("any") : hint_at(*items, depth + 1)) + "]";
    }
    return type;
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    std::string alts;
    bool any = false;
    for (const auto& v : *e) {
      if (!v.is_string()) continue;
      if (any) alts += '|';
      alts += v.get_ref<const std::string&>();
      any = true;
    }
    return any ? "enum[" + alts + "]" : "enum";
  }
  return "any";
}

std::string_view kind_label(const registry::ToolKind& k) {
  switch (k.index()) {
    case 1: return " (remote)";
    case 2:
    case 3: return " (self-added)";
    case 4: return " (MCP)";
    default: return "";
  }
}

constexpr std::string_view kShellText =
    "run command lines (POSIX shell syntax; use / style paths, e.g. /Users/xxx and /home/xxx)";

constexpr std::string_view kTextClosing[] = {
    "- run_script: run a piece of code temporarily with a local interpreter (not persisted). Params "
    "{\"runtime\":string,\"code\":string,\"params\":object}",
    "- add_memory: store a long-term memory. Params {\"content\":string,\"kind\":string}",
    "- memory: fetch full memory text by id. Params {\"id\":string}"};

constexpr std::string_view kNativeClosing[] = {
    "- run_script: run a piece of code temporarily with a local interpreter (not persisted)",
    "- add_memory: store a long-term memory", "- memory: fetch full memory text by id (see Memories topics)"};

}  // namespace

bool is_offered(const config::Config& cfg, const registry::ToolDef& t) { return t.enabled && cfg.tool_gate(t.name); }

std::vector<registry::ToolDef> offered_tools(state::Ctx& ctx) {
  const config::Config cfg = ctx.config.get();
  auto tools = ctx.tools.lock();
  std::vector<registry::ToolDef> out;
  for (const auto& t : *tools)
    if (is_offered(cfg, t)) out.push_back(t);
  return out;
}

std::string compact_schema(const Json& schema) { return signature_at(schema, 0); }

std::string schema_type_hint(const Json& schema) { return hint_at(schema, 0); }

Json tools_manifest(state::Ctx& ctx) {
  Json out = Json::array();
  for (auto& t : offered_tools(ctx))
    out.push_back(Json{{"description", std::move(t.description)},
                       {"id", std::move(t.id)},
                       {"name", std::move(t.name)},
                       {"parameters", std::move(t.parameters)}});
  return out;
}

std::string dynamic_tools_at_a_glance(state::Ctx& ctx, bool native) {
  std::vector<registry::ToolDef> tools = offered_tools(ctx);
  std::vector<std::pair<std::string, const registry::ToolDef*>> keyed;
  keyed.reserve(tools.size());
  for (const auto& t : tools) keyed.emplace_back(util::unicode_lower(t.name), &t);
  // Byte order of UTF-8 is code point order; equal names keep their registry order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  auto line = [&](std::string_view l) {
    if (!out.empty()) out += '\n';
    out += l;
  };
  for (const auto& [key, t] : keyed) {
    std::string sig = native ? std::string() : compact_schema(t->parameters);
    std::string l;
    if (!native && t->name == "shell")
      l = fmt::format("- shell: {}", kShellText);
    else
      l = fmt::format("- {}{}: {}", t->name, kind_label(t->kind), t->description);
    if (!sig.empty()) l += ". Params " + sig;
    line(l);
  }
  for (std::string_view l : native ? std::span(kNativeClosing) : std::span(kTextClosing)) line(l);
  return out;
}

}  // namespace ai
