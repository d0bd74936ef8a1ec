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

Json member_or_null(const Json& def, const char* key) {
  auto it = def.find(key);
  return it == def.end() ? Json(nullptr) : *it;
}

std::string compact(const Json& v) { return util::json::dump(v); }

// What the provider sees of a call's arguments: the model's text when it was not JSON.
std::string openai_arguments(const NativeToolCall& c) {
  if (c.invalid_arguments) return *c.invalid_arguments;
  return compact(c.arguments);
}

Json object_arguments(const NativeToolCall& c) { return c.invalid_arguments ? Json::object() : c.arguments; }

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

Json openai_native_body(const Provider& p, const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                        const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs, const AiConfig& cfg) {
  Json messages = openai_messages(msgs, images);
  for (const auto& ex : exchanges) {
    // Providers refuse an assistant turn with an empty call list.
    if (ex.calls.empty()) continue;
    Json calls = Json::array();
    for (const auto& c : ex.calls)
      calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", openai_arguments(c)}}}});
    messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
    auto results = paired_results(ex);
    for (size_t i = 0; i < ex.calls.size(); ++i) {
      std::string text = compact(results[i].result);
      std::string content = results[i].ok ? text
                                          : fmt::format("工具执行失败: {}\n请修正参数或改用其它工具后重新发起调用；不要把调用写成正文。", text);
      messages.push_back({{"role", "tool"}, {"tool_call_id", ex.calls[i].id}, {"content", content}});
    }
  }
  Json tools = Json::array();
  for (const auto& d : defs) tools.push_back({{"type", "function"}, {"function", d}});
  Json body = {{"messages", messages}, {"tools", tools}, {"model", p.model}, {"tool_choice", "auto"}};
  apply_params("openai", body, cfg);
  if (cfg.max_output_tokens && *cfg.max_output_tokens != 0) body["max_tokens"] = *cfg.max_output_tokens;
  return body;
}

Json claude_native_body(const Provider& p, const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                        const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs, const AiConfig& cfg) {
  auto [system, messages] = claude_messages(msgs, images);
  for (const auto& ex : exchanges) {
    if (ex.calls.empty()) continue;
    Json uses = Json::array();
    for (const auto& c : ex.calls)
      uses.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", object_arguments(c)}});
    messages.push_back({{"role", "assistant"}, {"content", uses}});
    auto results = paired_results(ex);
    Json blocks = Json::array();
    for (size_t i = 0; i < ex.calls.size(); ++i)
      blocks.push_back({{"type", "tool_result"},
                        {"tool_use_id", ex.calls[i].id},
                        {"content", compact(results[i].result)},
                        {"is_error", !results[i].ok}});
    messages.push_back({{"role", "user"}, {"content", blocks}});
  }
  Json tools = Json::array();
  for (const auto& d : defs)
    tools.push_back({{"name", member_or_null(d, "name")},
                     {"description", member_or_null(d, "description")},
                     {"input_schema", member_or_null(d, "parameters")}});
  uint64_t max_tokens = cfg.max_output_tokens && *cfg.max_output_tokens != 0 ? *cfg.max_output_tokens : 8192;
  Json body = {{"model", p.model},
               {"max_tokens", max_tokens},
               {"messages", messages},
               {"tools", tools},
               {"tool_choice", {{"type", "auto"}}}};
  apply_params("claude", body, cfg);
  claude_apply_cache(body, system, messages);
  body["messages"] = messages;
  return body;
}

Json gemini_native_body(const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                        const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs, const AiConfig& cfg) {
  auto [system, contents] = gemini_contents(msgs, images);
  for (const auto& ex : exchanges) {
    if (ex.calls.empty()) continue;
    Json parts = Json::array();
    for (const auto& c : ex.calls) parts.push_back({{"functionCall", {{"name", c.name}, {"args", object_arguments(c)}}}});
    contents.push_back({{"role", "model"}, {"parts", parts}});
    auto results = paired_results(ex);
    Json responses = Json::array();
    for (size_t i = 0; i < ex.calls.size(); ++i)
      responses.push_back({{"functionResponse",
                            {{"name", ex.calls[i].name},
                             {"response", {{"ok", results[i].ok}, {"result", results[i].result}}}}}});
    contents.push_back({{"role", "user"}, {"parts", responses}});
  }
  Json decls = Json::array();
  for (const auto& d : defs)
    decls.push_back({{"name", member_or_null(d, "name")},
                     {"description", member_or_null(d, "description")},
                     {"parameters", member_or_null(d, "parameters")}});
  Json body = {{"contents", contents}, {"tools", Json::array({{{"functionDeclarations", decls}}})}};
  apply_params("gemini", body, cfg);
  if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
  return body;
}

void append_calls_as_text(std::string& text, const std::vector<std::pair<std::string, Json>>& calls) {
  if (calls.empty()) return;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  Json list = Json::array();
  for (const auto& [name, params] : calls) list.push_back({{"tool", name}, {"params", params}});
  text += compact(list);
}

}  // namespace ai
