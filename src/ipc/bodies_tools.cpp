// The bodies of the tool, script-run and runtime commands.
#include "commands/runtimes.hpp"
#include "commands/tools.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"

namespace ipc {

void register_tool_bodies(Dispatcher& d) {
  using namespace commands;
  d.set_body("list_tools", [](Call& c) { return answer(list_tools(c.ctx())); });
  d.set_body("remove_tool", [](Call& c) { return answer(remove_tool(c.ctx(), c.str("id"))); });
  d.set_body("set_tool_enabled",
             [](Call& c) { return answer(set_tool_enabled(c.ctx(), c.str("id"), c.boolean("enabled"))); });
  d.set_body("register_script_tool", [](Call& c) {
    return answer(register_script_tool(c.ctx(), c.str("name"), c.str("description"), c.str("runtime"), c.str("code")));
  });
  d.set_body("register_tool", [](Call& c) {
    return answer(register_tool(c.ctx(), c.str("name"), c.str("description"), c.str("url")));
  });
  d.set_body("invoke_tool",
             [](Call& c) { return answer(invoke_tool(c.ctx(), c.str("id"), c.value("params"), c.stop())); });
  d.set_body("run_script", [](Call& c) {
    return answer(run_script(c.ctx(), c.str("runtime"), c.str("code"), c.value("params"), c.stop()));
  });
}

void register_runtime_bodies(Dispatcher& d) {
  using namespace commands;
  d.set_body("add_runtime", [](Call& c) {
    return answer(add_runtime(c.ctx(), c.str("id"), c.str("name"), c.str("path"), c.str("lang")));
  });
  d.set_body("list_runtimes", [](Call& c) { return answer(list_runtimes(c.ctx())); });
  d.set_body("refresh_runtimes", [](Call& c) { return answer(refresh_runtimes(c.ctx())); });
  d.set_body("remove_runtime", [](Call& c) { return answer(remove_runtime(c.ctx(), c.str("id"))); });
  d.set_body("set_runtime_enabled",
             [](Call& c) { return answer(set_runtime_enabled(c.ctx(), c.str("id"), c.boolean("enabled"))); });
}

}  // namespace ipc
