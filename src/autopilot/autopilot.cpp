#include "autopilot/autopilot.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/execute.hpp"
#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "ai/system_prompt.hpp"
#include "ai/usage.hpp"
#include "audit/audit.hpp"
#include "autopilot/delegation.hpp"
#include "config/config.hpp"
#include "goal/store.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "state/ctx.hpp"
#include "util/json_array.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace autopilot {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kActor = "autopilot";

void note(state::Ctx& ctx, std::string_view action, std::string_view target, Json detail, bool ok) {
  audit::record(ctx, kActor, action, target, std::move(detail), ok);
}

bool has_provider_key(state::Ctx& ctx) {
  auto p = ctx.ai_config.lock()->active_provider();
  return p && !p->api_key.empty();
}

bool has_work(state::Ctx& ctx) {
  {
    auto goals = ctx.goals.lock();
    for (const auto& g : *goals)
      if (g.status == "active") return true;
  }
  auto todos = ctx.todos.lock();
  for (const auto& t : *todos)
    if (t.status != "completed") return true;
  return false;
}

// Runs one call and counts it; a failure is recorded and the next call still runs.
void run_call(const std::shared_ptr<state::Ctx>& ctx, const std::string& name, const Json& params, uint64_t& ok,
              std::stop_token stop) {
  agent::CallOptions options;
  options.stop = std::move(stop);
  auto r = agent::execute_tool_call(ctx, std::nullopt, name, params, options);
  if (r) {
    ++ok;
  } else {
    note(*ctx, "autonomous.tool_error", name, Json{{"error", r.error()}}, false);
  }
}

void idle(state::Ctx& ctx, std::string_view reply) {
  const std::string_view t = util::trim(reply);
  if (t.empty()) return;
  note(ctx, "autonomous.idle", "think", Json{{"note", std::string(util::cut_chars(t, kIdleNoteChars))}}, true);
}

// The calls of a text reply: a non-empty array whose every element names its tool as a string.
std::optional<std::vector<Json>> text_calls(std::string_view reply) {
  auto arr = util::parse_json_array(reply);
  if (!arr || arr->empty()) return std::nullopt;
  for (const auto& el : *arr) {
    if (!el.is_object()) return std::nullopt;
    auto it = el.find("tool");
    if (it == el.end() || !it->is_string()) return std::nullopt;
  }
  return arr;
}

Result<void> text_step(const std::shared_ptr<state::Ctx>& ctx, std::stop_token stop) {
  std::vector<ai::ChatMessage> msgs{ai::ChatMessage::system(ai::system_prompt_mode(*ctx, std::nullopt, false)),
                                    ai::ChatMessage::user(std::string(kStepPromptText))};
  auto reply = ai::chat(*ctx, msgs, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto calls = text_calls(*reply);
  if (!calls) {
    idle(*ctx, *reply);
    return {};
  }
  uint64_t ok = 0;
  for (size_t i = 0; i < calls->size() && i < kStepCalls; ++i) {
    const Json& el = (*calls)[i];
    const std::string& name = el["tool"].get_ref<const std::string&>();
    if (name.empty()) continue;  // still uses one of the places
    auto p = el.find("params");
    run_call(ctx, name, p != el.end() ? *p : Json::object(), ok, stop);
  }
  note(*ctx, "autonomous.step", "act", Json{{"calls", ok}}, true);
  return {};
}

Result<void> native_step(const std::shared_ptr<state::Ctx>& ctx, std::stop_token stop) {
  std::vector<ai::ChatMessage> msgs{ai::ChatMessage::system(ai::system_prompt_mode(*ctx, std::nullopt, true)),
                                    ai::ChatMessage::user(std::string(kStepPromptNative))};
  auto round = ai::chat_native_round(*ctx, msgs, {}, {}, stop);
  if (!round) {
    const std::string debug = round.error().debug();
    note(*ctx, "autonomous.native_error", "native", Json{{"error", debug}}, false);
    return fail(fmt::format(fmt::runtime(kNativeFailed), ai::user_err(debug)));
  }
  if (round->calls.empty()) {
    idle(*ctx, round->text);
    return {};
  }
  uint64_t ok = 0;
  for (size_t i = 0; i < round->calls.size() && i < kStepCalls; ++i) {
    const auto& call = round->calls[i];
    if (call.name.empty()) continue;
    // Arguments that were not JSON reach the tool as the marker it refuses, as in a chat turn.
    const Json params = call.invalid_arguments ? Json{{std::string(ai::kInvalidArgsKey), *call.invalid_arguments}}
                                               : call.arguments;
    run_call(ctx, call.name, params, ok, stop);
  }
  note(*ctx, "autonomous.step", "act", Json{{"calls", ok}, {"mode", "native"}}, true);
  return {};
}

}  // namespace

Result<void> autonomous_step(const std::shared_ptr<state::Ctx>& ctx, std::stop_token stop) {
  if (!has_provider_key(*ctx) || !has_work(*ctx)) return {};
  const bool compat = ctx->config.lock()->compat_mode;
  return compat ? text_step(ctx, stop) : native_step(ctx, stop);
}

Result<void> tick(state::Ctx& ctx, Housekeeping& memo, std::stop_token stop) {
  std::vector<memory::Memory> raw;
  {
    auto mems = ctx.memories.lock();
    for (const auto& m : *mems)
      if (m.kind == "raw") raw.push_back(m);
  }
  if (raw.size() > kRawBeforeSummary) {
    std::string prompt(kSummaryPrompt);
    prompt += '\n';
    std::vector<std::string> ids;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (i) prompt += '\n';
      prompt += fmt::format("- ({}) {}", raw[i].source, raw[i].content);
      ids.push_back(raw[i].id);
    }
    auto reply = ai::chat(ctx, {ai::ChatMessage::user(std::move(prompt))}, stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A blank summary would replace the memories by nothing worth keeping.
    if (util::trim(*reply).empty()) return fail(std::string(kEmptySummary));
    const uint64_t removed = memory::compress_memories(ctx.memory_store, ids, *reply);
    note(ctx, "memory.summarize", "memories", Json{{"compressed", removed}, {"summary", *reply}}, true);
  }

  std::vector<std::string> summaries;
  {
    auto mems = ctx.memories.lock();
    for (const auto& m : *mems)
      if (m.kind == "summary") summaries.push_back(m.content);
  }
  if (summaries.empty()) return {};
  // The same summaries give the same skills: ask again only when they changed.
  if (memo.asked_for == summaries) return {};
  std::string prompt(kSkillPrompt);
  prompt += '\n';
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i) prompt += '\n';
    prompt += summaries[i];
  }
  auto reply = ai::chat(ctx, {ai::ChatMessage::user(std::move(prompt))}, stop);
  if (!reply) return {};
  memo.asked_for = std::move(summaries);
  auto arr = util::parse_json_array(*reply);
  if (!arr) return {};
  for (size_t i = 0; i < arr->size() && i < kSkillsPerReply; ++i) {
    const Json& el = (*arr)[i];
    if (!el.is_object()) continue;
    auto name = el.find("name");
    auto summary = el.find("summary");
    if (name == el.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    if (summary == el.end() || !summary->is_string()) continue;
    const auto& n = name->get_ref<const std::string&>();
    const auto& s = summary->get_ref<const std::string&>();
    memory::add_skill(ctx.memory_store, n, s, "autopilot");
    note(ctx, "skill.extract", n, Json{{"summary", s}}, true);
  }
  return {};
}

void run(const std::shared_ptr<state::Ctx>& ctx, std::stop_token stop, Sleeper sleep) {
  if (!sleep) sleep = [](std::chrono::milliseconds d, std::stop_token st) { return util::sleep_for(st, d); };
  Housekeeping memo;
  for (uint64_t cycle = 0; !stop.stop_requested(); ++cycle) {
    if (ctx->autopilot_on.load()) {
      if (cycle % kFullStepEvery == 0) {
        delegation::auto_step(ctx);
        if (auto r = autonomous_step(ctx, stop); !r)
          note(*ctx, "autopilot.error", "autonomous", Json{{"error", r.error()}}, false);
      }
      if (auto r = tick(*ctx, memo, stop); !r) note(*ctx, "autopilot.error", "cycle", Json{{"error", r.error()}}, false);
    }
    if (!sleep(kCyclePause, stop)) return;
  }
}

}  // namespace autopilot
