#pragma once
#include <vector>

#include "registry/tooldef.hpp"

namespace registry {

// The built-in tool table, in its fixed order, each of the built-in kind with distinct names.
std::vector<ToolDef> builtin_tools();

}  // namespace registry
