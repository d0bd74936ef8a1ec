#pragma once
// A tool record for tests: built-in kind and enabled unless told otherwise.
#include <string>

#include <nlohmann/json.hpp>

#include "registry/tooldef.hpp"

namespace qav_test {

inline registry::ToolDef tool(const std::string& name, const std::string& desc,
                              nlohmann::json params = nlohmann::json::object(),
                              registry::ToolKind kind = registry::kind::Builtin{"h"}, bool enabled = true) {
  registry::ToolDef t;
  t.id = "id-" + name;
  t.name = name;
  t.description = desc;
  t.parameters = std::move(params);
  t.kind = std::move(kind);
  t.enabled = enabled;
  return t;
}

}  // namespace qav_test
