#pragma once
// Changes to the tool list of a context: registration, pausing, removal and the rebuild from the
// built-in table and "tools.json". Every operation holds the tool-list lock only for its search
// and change; saving ("tools.json", the "tools-updated" event, the worker reload notice) happens
// after the lock is released. Any thread may call them.
#include <string>
#include <string_view>
#include <vector>

#include "registry/tool_store.hpp"
#include "registry/tooldef.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}  // namespace state

namespace registry {

// The schema given to tools that are registered without one.
Json empty_object_schema();

// Script and interpreter tools are user code: a registration with `overwrite` may replace them.
bool is_user_code(const ToolKind& kind);

// Adds a tool, or with `overwrite` replaces the code tool of the same name (ASCII case ignored)
// in place, keeping its id, name and enabled flag. Returns a copy of the stored record. Built-in
// and remote tools whose schema is of type "object" must declare at least one property, unless
// it declares itself free-form ("additionalProperties": true); MCP tools keep whatever schema
// their server lists.
Result<ToolDef> register_opts(state::Ctx& ctx, std::string_view name, std::string_view description, Json parameters,
                              ToolKind kind, std::string_view created_by, bool overwrite);

// One tool of a batch registration.
struct NewTool {
  std::string name;
  std::string description;
  Json parameters;
  ToolKind kind;
  std::string created_by;
};

// Registers the tools in order as register_opts would one by one (a name taken earlier in the
// batch counts as taken), with one save and one reload notice for the whole batch: each entry
// of the answer is the stored copy or the refusal of that tool.
std::vector<Result<ToolDef>> register_all(state::Ctx& ctx, std::vector<NewTool> tools, bool overwrite);

// Pauses or enables the tool with exactly this id; audited as "tool.enable"/"tool.disable".
Result<bool> set_enabled(state::Ctx& ctx, std::string_view id, bool enabled);

// Removes every tool with exactly this id; built-in tools are refused.
Result<std::string> remove(state::Ctx& ctx, std::string_view id);

// Rebuilds the context's tool list from the built-in table and "tools.json" (ToolStore::reload).
// Saves nothing. Returns how the file was found.
state::StoreFile reload_custom_tools(state::Ctx& ctx);

// Replaces every string, at any depth, that starts (after white space) with '{' or '[' and
// parses as JSON by the parsed value.
Json relax_json_strings(Json value);

}  // namespace registry
