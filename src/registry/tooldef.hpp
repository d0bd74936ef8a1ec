#pragma once
// The tool definition record and its kind, with their JSON forms ("tools.json").
#include <string>
#include <variant>
#include <vector>

#include "util/record.hpp"

namespace registry {

using util::json::Json;

namespace kind {
struct Builtin { std::string handler; };
struct Remote { std::string url; };
struct Script { std::string code; };
struct Interpreter { std::string runtime; std::string code; };
struct Mcp { std::string server_id; std::string tool; };
}  // namespace kind

// How a tool runs; written as an object tagged by "kind".
using ToolKind = std::variant<kind::Builtin, kind::Remote, kind::Script, kind::Interpreter, kind::Mcp>;

// The tag of a kind: "builtin", "remote", "script", "interpreter", "mcp".
std::string_view kind_tag(const ToolKind& k);

// One tool that the model can call.
struct ToolDef {
  std::string id;
  std::string name;
  std::string description;
  Json parameters;
  ToolKind kind;
  std::string created_by;
  std::string created_at;
  bool enabled = true;

  bool is_builtin() const { return std::holds_alternative<kind::Builtin>(kind); }
};

}  // namespace registry

template <>
struct util::json::Codec<registry::ToolKind> {
  static ReadResult<registry::ToolKind> read(const Node& n);
  static OJson write(const registry::ToolKind& k);
};

template <>
struct util::json::Record<registry::ToolDef> {
  using T = registry::ToolDef;
  static constexpr std::string_view name = "ToolDef";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),          field("name", &T::name),
                 field("description", &T::description), field("parameters", &T::parameters),
                 field("kind", &T::kind),      field("created_by", &T::created_by),
                 field("created_at", &T::created_at), field("enabled", &T::enabled, kDefault)};
};
