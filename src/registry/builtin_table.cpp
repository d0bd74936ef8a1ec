#include "registry/builtin_table.hpp"

namespace registry {

// The built-in tools arrive with their handlers; until then the table is empty.
std::vector<ToolDef> builtin_tools() { return {}; }

}  // namespace registry
