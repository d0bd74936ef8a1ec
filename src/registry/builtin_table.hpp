#pragma once
// The table of the 20 built-in tools: what the model reads about each (name, description and
// parameter schema) and the handler that runs it. Pure: no configuration, store or file is read;
// any thread may call it.
#include <vector>

#include "registry/tooldef.hpp"

namespace registry {

// The built-in tools in their fixed order, each with the id "builtin.{name}", a handler of the
// same name, creator "system", enabled, and one creation time (now) shared by all 20 entries.
// Every call builds new records.
std::vector<ToolDef> builtin_tools();

}  // namespace registry
