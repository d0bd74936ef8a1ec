#include "tools/builtins.hpp"

#include "registry/builtin_dispatch.hpp"
#include "tools/delivery.hpp"
#include "tools/file_tools.hpp"
#include "tools/shell_tools.hpp"
#include "tools/sub_agent.hpp"

namespace tools {

void install_builtin_handlers(state::Ctx& ctx) {
  registry::install_registry_handlers(ctx);
  install_file_tools(ctx);
  install_shell_tools(ctx);
  install_delivery_tools(ctx);
  install_sub_agent_tool(ctx);
}

}  // namespace tools
