#include "ai/bodies.hpp"

#include "ai/convert.hpp"
#include "ai/params.hpp"
#include "config/config.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"

namespace ai {

namespace {

Json prop(const char* type, const char* description = nullptr) {
  Json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

}  // namespace

std::vector<Json> fixed_tool_defs() {
  return {
      {{"name", "run_script"},
       {"description", "用本机解释器临时执行一段代码（不落地成常驻工具）。代码从 stdin 读 params JSON，结果打印到 stdout"},
       {"parameters",
        {{"type", "object"},
         {"properties",
          {{"runtime", prop("string", "本机可用解释器 id")},
           {"code", prop("string", "完整代码")},
           {"params", prop("object", "传给代码的参数")}}},
         {"required", {"runtime", "code"}}}}},
      {{"name", "add_memory"},
       {"description", "沉淀一条长期记忆"},
       {"parameters",
        {{"type", "object"},
         {"properties", {{"content", prop("string")}, {"kind", prop("string", "如 preference/fact")}}},
         {"required", {"content"}}}}},
      {{"name", "memory"},
       {"description", "按 id 取回一条长期记忆全文（id 见提示词 Memories 主题索引）"},
       {"parameters",
        {{"type", "object"}, {"properties", {{"id", prop("string", "记忆 id")}}}, {"required", {"id"}}}}},
  };
}

std::vector<Json> native_tool_defs(state::Ctx& ctx) {
  config::Config cfg = ctx.config.get();
  std::vector<Json> defs;
  {
    auto tools = ctx.tools.lock();
    for (const auto& t : *tools)
      if (t.enabled && cfg.tool_gate(t.name))
        defs.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
  }
  for (auto& fixed : fixed_tool_defs()) {
    bool taken = std::any_of(defs.begin(), defs.end(), [&](const Json& d) {
      auto n = d.find("name");
      return n != d.end() && n->is_string() && *n == fixed["name"];
    });
    if (!taken) defs.push_back(std::move(fixed));
  }
  return defs;
}

std::vector<ToolResult> paired_results(const ToolExchange& ex) {
  std::vector<ToolResult> out;
  for (size_t i = 0; i < ex.calls.size(); ++i)
    out.push_back(i < ex.results.size() ? ex.results[i] : ToolResult{Json("no result: the call was not executed"), false});
  return out;
}

void append_calls_as_text(std::string& text, const std::vector<std::pair<std::string, Json>>& calls) {
  if (calls.empty()) return;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  Json list = Json::array();
  for (const auto& [name, params] : calls) list.push_back({{"tool", name}, {"params", params}});
  text += util::json::dump(list);
}

}  // namespace ai
