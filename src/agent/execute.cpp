#include "agent/execute.hpp"

#include <chrono>

#include "agent/turn_tools.hpp"
#include "config/config.hpp"
#include "registry/desktop_tools.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"
#include "worker/state.hpp"

namespace agent {

namespace {

constexpr std::string_view kViewImageOff =
    "view_image is disabled: enable it in 设置 → AI 行为设置 → 本机操控（图片查看开关）";
constexpr std::string_view kDiagramOff =
    "draw_diagram is disabled: enable it in 设置 → AI 行为设置 → 本机操控（图表绘制开关）";

// The first tool whose name equals `name` with ASCII letters compared without regard to case.
std::optional<registry::ToolDef> resolve(state::Ctx& ctx, std::string_view name) {
  const std::string wanted = util::ascii_lower(name);
  auto tools = ctx.tools.lock();
  for (const auto& t : *tools)
    if (util::ascii_lower(t.name) == wanted) return t;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> switch_refusal(std::string_view name) {
  if (name == "screen") return registry::kScreenOff;
  if (name == "mouse") return registry::kMouseOff;
  if (name == "keyboard") return registry::kKeyboardOff;
  if (name == "draw_diagram") return kDiagramOff;
  if (name == "view_image") return kViewImageOff;
  return std::nullopt;
}

Json unknown_tool_object(state::Ctx& ctx, std::string_view name) {
  std::string available;
  {
    auto tools = ctx.tools.lock();
    for (const auto& t : *tools) {
      if (!t.enabled) continue;
      if (!available.empty()) available += ", ";
      available += t.name;
    }
  }
  return Json{{"error", fmt::format("Unknown tool '{}'. Available: {}", name, available)},
              {"hint", "Retry with one of the available tools above, using its exact name and schema."}};
}

CallOutcome run_tool_call(const std::shared_ptr<state::Ctx>& ctx, const std::optional<std::string>& session_id,
                          std::string_view raw_name, const Json& params, const CallOptions& options) {
  // A running call keeps the worker from counting as hung, however quiet it is.
  worker::State::ToolCall running(ctx->worker);
  // Its end is activity too: the silence of a long quiet call is not the turn's once it ended.
  // Destroyed before `running`, so no ping finds the call gone and its silence still counted.
  struct MarkEnd {
    worker::State& w;
    ~MarkEnd() { w.last_emit.set(std::chrono::steady_clock::now()); }
  } mark_end{ctx->worker};
  const std::string name(util::trim(raw_name));
  const bool own = is_turn_tool(name);
  std::optional<registry::ToolDef> tool;
  if (!own) tool = resolve(*ctx, name);
  const bool builtin = tool && std::holds_alternative<registry::kind::Builtin>(tool->kind);

  // A switched-off tool is refused whatever the model writes, before anybody is asked, also
  // when the registry does not list it (yet).
  const std::string gate_name = tool ? tool->name : util::ascii_lower(name);
  std::string mode;
  bool switched_on = true;
  {
    auto cfg = ctx->config.lock();
    mode = cfg->tool_approval;
    if (!own) switched_on = cfg->tool_gate(gate_name);
  }
  if (!switched_on) {
    auto text = switch_refusal(gate_name);
    return {fail(std::string(text.value_or("This tool is switched off in the settings"))),
            tool ? tool->id : std::string(), builtin};
  }

  const std::string id = own ? std::string(kTurnToolPrefix) + name : tool ? policy_id(*tool) : std::string();
  if (!auto_pass(mode, id, params)) {
    auto approved = request_approval(*ctx, "ai-self", name, params, session_id, options.stop, options.approval);
    if (!approved) return {fail(std::move(approved.error())), tool ? tool->id : std::string(), builtin};
  }

  if (name == kRunScriptTool) return {run_script_tool(ctx, params, options.stop)};
  if (name == kAddMemoryTool) return {add_memory_tool(*ctx, params)};
  if (name == kMemoryTool) return {memory_tool(*ctx, params)};
  if (!tool) return {unknown_tool_object(*ctx, name)};
  return {registry::invoke(*ctx, tool->id, params, "ai-self", session_id, options.stop), tool->id, builtin};
}

Result<Json> execute_tool_call(const std::shared_ptr<state::Ctx>& ctx, const std::optional<std::string>& session_id,
                               std::string_view name, const Json& params, const CallOptions& options) {
  return run_tool_call(ctx, session_id, name, params, options).result;
}

}  // namespace agent
