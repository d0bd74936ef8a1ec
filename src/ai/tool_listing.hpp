#pragma once
// The offered tools rendered for the model: a one-line-per-tool text list (with compact parameter
// signatures in the text tool protocol, names and descriptions only in native tool calling) and
// a JSON manifest. Each function copies the configuration and then the tool list, one lock at a
// time, and works on the copies; any thread may call them.
#include <cstddef>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "registry/tooldef.hpp"
#include "util/json.hpp"

namespace state {
class Ctx;
}

namespace ai {

// Nesting levels that a schema is rendered to; deeper parts read "any". Schemas come from MCP
// servers and plug-ins, so a hostile one must not be able to exhaust the stack.
inline constexpr std::size_t kSchemaDepthCap = 32;

// Whether the model is offered `t`: enabled, and let through by the configuration's tool gate.
bool is_offered(const config::Config& cfg, const registry::ToolDef& t);

// Copies of the offered tools, in registry order.
std::vector<registry::ToolDef> offered_tools(state::Ctx& ctx);

// The one-line signature of a parameter schema, {"limit:integer(optional),path:string"}, or ""
// when the schema has no properties. Keys and enum texts are written unescaped.
std::string compact_schema(const util::json::Json& schema);

// The short type of one schema: its type, [item type], enum[a|b], a nested signature, or "any".
std::string schema_type_hint(const util::json::Json& schema);

// [{"description","id","name","parameters"}, ...] of the offered tools, in registry order.
util::json::Json tools_manifest(state::Ctx& ctx);

// The offered tools sorted by lower-cased name, one "- name: description" line each, then the
// three lines of the actions the turn loop handles itself. The text form (`native` false) adds
// ". Params {signature}" and shows the shell tool with its fixed description.
std::string dynamic_tools_at_a_glance(state::Ctx& ctx, bool native);

}  // namespace ai
