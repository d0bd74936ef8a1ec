#include "ipc/bodies.hpp"

#include "commands/compress.hpp"
#include "commands/connectivity.hpp"
#include "commands/context.hpp"
#include "commands/mcp.hpp"
#include "commands/models.hpp"
#include "commands/providers.hpp"
#include "commands/process_info.hpp"
#include "ipc/dispatcher.hpp"
#include "registry/subagent_table.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "state/toolstat.hpp"
#include "tools/sub_agent.hpp"

namespace ipc {

void register_process_bodies(Dispatcher& d) {
  // Needs no context: without one no sub-agent can run here.
  d.set_body("subagent_running", [](Call& c) {
    const auto& ctx = c.ctx_ptr();
    return answer(Json(ctx ? tools::sub_agents_running(*ctx) : uint64_t{0}));
  });
  d.set_body("mem_usage", [](Call&) { return answer(Json(commands::mem_usage())); });
  d.set_body("is_headless", [](Call&) { return answer(Json(commands::is_headless())); });
  d.set_body("get_tool_stats", [](Call& c) {
    auto& ctx = c.ctx();
    ctx.tool_stats.refresh();  // the worker's turns record theirs in its own process
    return answer(state::toolstats::snapshot(ctx.tool_stats.get(), ctx.tools.names()));
  });
}

void register_mcp_bodies(Dispatcher& d) {
  d.set_body("mcp_list", [](Call& c) { return answer(commands::mcp_list(c.ctx())); });
  d.set_body("mcp_connect", [](Call& c) { return answer(commands::mcp_connect(c.ctx(), c.str("url"), c.stop())); });
  d.set_body("mcp_discover", [](Call& c) {
    return answer(commands::mcp_discover(c.str("host"), c.port("start"), c.port("end"), c.stop()));
  });
  d.set_body("mcp_import", [](Call& c) { return answer(commands::mcp_import(c.ctx(), c.str("id"), c.stop())); });
  d.set_body("mcp_toggle",
             [](Call& c) { return answer(commands::mcp_toggle(c.ctx(), c.str("id"), c.boolean("enabled"))); });
  d.set_body("mcp_remove", [](Call& c) { return answer(commands::mcp_remove(c.ctx(), c.str("id"), c.stop())); });
}

void register_provider_bodies(Dispatcher& d) {
  using namespace commands;
  d.set_body("list_providers", [](Call& c) { return answer(list_providers(c.ctx())); });
  d.set_body("add_provider", [](Call& c) {
    return answer(add_provider(c.ctx(), c.str("name"), c.str("protocol"), c.str("baseUrl"), c.str("apiKey"),
                               c.str("model")));
  });
  d.set_body("update_provider", [](Call& c) {
    return answer(update_provider(c.ctx(), c.str("id"), c.str("name"), c.str("protocol"), c.str("baseUrl"),
                                  c.str("apiKey"), c.str("model")));
  });
  d.set_body("remove_provider", [](Call& c) { return answer(remove_provider(c.ctx(), c.str("id"))); });
  d.set_body("set_provider_active",
             [](Call& c) { return answer(set_provider_active(c.ctx(), c.str("id"), c.boolean("active"))); });
  d.set_body("get_ai_params", [](Call& c) { return answer(get_ai_params(c.ctx())); });
  d.set_body("set_ai_params", [](Call& c) {
    return answer(set_ai_params(c.ctx(), c.opt_number("temperature"), c.str("reasoningEffort")));
  });
  d.set_body("list_provider_models", [](Call& c) {
    return answer(list_provider_models(c.ctx(), c.str("protocol"), c.str("baseUrl"), c.str("apiKey"), c.stop()));
  });
  d.set_body("context_metrics", [](Call& c) { return answer(context_metrics(c.ctx(), c.str("sessionId"))); });
  d.set_body("context_preview", [](Call& c) { return answer(context_preview(c.ctx(), c.str("sessionId"))); });
  d.set_body("compress_session",
             [](Call& c) { return answer(compress_session(c.ctx(), c.str("sessionId"), c.stop())); });
  d.set_body("test_connectivity", [](Call& c) { return answer(test_connectivity(c.ctx(), c.stop())); });
}

void register_bodies(Dispatcher& d) {
  register_process_bodies(d);
  register_mcp_bodies(d);
  register_provider_bodies(d);
  register_tool_bodies(d);
  register_runtime_bodies(d);
  register_settings_bodies(d);
  register_chat_bodies(d);
  register_system_bodies(d);
  register_plugin_bodies(d);
  register_session_bodies(d);
  register_remote_bodies(d);
  register_update_bodies(d);
}

std::shared_ptr<Dispatcher> make_dispatcher(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<App> app) {
  auto d = std::make_shared<Dispatcher>(std::move(ctx), std::move(app));
  register_bodies(*d);
  return d;
}

}  // namespace ipc
