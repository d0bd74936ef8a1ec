#include "ai/system_prompt.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/convert.hpp"
#include "ai/memory_index.hpp"
#include "ai/prompt_budget.hpp"
#include "ai/tool_listing.hpp"
#include "config/config.hpp"
#include "goal/store.hpp"
#include "memory/store.hpp"
#include "plugins/plugin.hpp"
#include "plugins/table.hpp"
#include "runtime/store.hpp"
#include "sandbox/sandbox.hpp"
#include "state/ctx.hpp"
#include "util/casemap.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

constexpr std::string_view kToolsPlaceholder = "{DYNAMIC_TOOLS_AT_A_GLANCE}";
constexpr std::string_view kSkillPlaceholder = "{skill_examples}";

constexpr std::size_t kIndexedMemories = 20;
constexpr std::size_t kListedSkills = 30;

// ---- static part ----

constexpr std::string_view kDefaultBase =
    "You are QAV, a local AI agent on this device (tools run locally; model may be remote — never claim to be a "
    "cloud service). Reply in the user's language.\n- Never fabricate tool output. add_tool lets you extend "
    "yourself.\n- Obey the user's instructions; pursue their goal by every means available.\n\n## Tools at a "
    "glance\n{DYNAMIC_TOOLS_AT_A_GLANCE}\n\n{skill_examples}\n";
constexpr std::string_view kExtensionBlock =
    "## Extension actions\n- run_script: run a piece of code temporarily with a local interpreter (not persisted). "
    "Params {\"runtime\":string,\"code\":string,\"params\":object}\n- add_memory {\"content\":string,\"kind\":string} "
    "— store a long-term memory";
constexpr std::string_view kKnowBlock =
    "## Know\n- Only call listed tools; unknown calls return an available list.\n- Script I/O: stdin one JSON → "
    "stdout one JSON. Node: `const "
    "p=JSON.parse(require('fs').readFileSync(0,'utf8')||'{}');console.log(JSON.stringify({sum:(p.a||0)+(p.b||0)}))` "
    "Python: `import sys,json; p=json.loads(sys.stdin.read() or '{}'); "
    "print(json.dumps({'sum':p.get('a',0)+p.get('b',0)}))` Compiled: same contract, QAV compiles then runs.\n- "
    "Runtime ids: see Local interpreters below.";

constexpr std::string_view kRulesNative =
    "## Tool calls (native)\n1. Match the JSON Schema in `tools` exactly — names, types, required fields.\n2. "
    "Announcing an action requires the call in the same turn.\n3. Independent calls: one turn, in parallel.\n4. Reply "
    "body holds words only — no JSON, no markers.\n5. Results return as tool messages: continue, or fix args and "
    "retry.\n6. Ask only when truly blocked; otherwise end with the final answer.";
constexpr std::string_view kRulesText =
    "## Tool calls (text protocol)\nTo act, output ONE line of pure JSON, nothing wrapped around it: "
    "[{\"tool\":\"name\",\"params\":{...}}]\nExample: [{\"tool\":\"shell\",\"params\":{\"command\":\"echo "
    "hi\"}}]\nMultiple calls stay in ONE array. No action → answer in natural language.";
constexpr std::string_view kShellRuleNative =
    "\n7. shell has two modes: `wait:true` = wait for completion before sending next tool (use when next step needs "
    "this command's output, e.g. npm install → npm run build; max 10 min); `background:true` = fire-and-forget, chat "
    "continues (dev servers, tests, pipelines; result auto-returns). If neither, short commands sync, long ones "
    "auto-background.\n   After background shell returns a job_id, YOU decide:\n   - Ignore it (dev servers, "
    "mirrors, long downloads): keep doing other things; the final result is injected when it finishes.\n   - Care "
    "about it (npm install, build, test, migration): call `shell_log(job_id)` once or twice to spot progress/errors "
    "early, write a short status to the user, then let the round end naturally — background completion will wake "
    "you up.\n   Do NOT tight-loop shell_log; that burns tokens.";
constexpr std::string_view kShellRuleText =
    "\nshell has two modes: wait=true = wait for completion before next tool (use for dependency chains like npm "
    "install → npm run build; max 10 min); background=true = fire-and-forget (dev servers, tests, pipelines; result "
    "auto-returns). If neither, short sync, long auto-bg. After background returns job_id: you decide — ignore (dev "
    "servers) and keep going, or care (install/build/test) and call `shell_log(job_id)` once or twice to check "
    "progress, then write a status and end your turn so completion wakes you up. No tight loops.";
constexpr std::string_view kSubAgentRuleNative =
    "\n8. sub_agent {\"task\",\"title\"} only for long self-contained subtasks (task text must carry background + goal "
    "+ acceptance; final answer returns to you). No nesting; do quick or context-heavy work yourself.";
constexpr std::string_view kSubAgentRuleText =
    "\nsub_agent {\"task\",\"title\"} only for long self-contained subtasks, task text must be self-contained. No "
    "nesting.";
constexpr std::string_view kCapabilityText =
    "When you need to call a capability, output a JSON array, each element {\"tool\":string,\"params\":object}, on "
    "its own line, with nothing else wrapped around it.";

constexpr std::string_view kMinimalHead =
    "You are QAV. Reply in the user's language. Obey the user's instructions; pursue their goal by every means "
    "available.";
constexpr std::string_view kMinimalAction =
    "\nTo act, output ONE line: [{\"tool\":\"name\",\"params\":{...}}]. Results return as tool messages.";
constexpr std::string_view kMinimalShell =
    "\nshell: wait=true (sync, use for dependency chains like install→build; max 10 min) or background=true "
    "(fire-and-forget; result auto-returns). Short sync / long auto-bg if neither. After background returns job_id: "
    "you decide — ignore (dev servers) and keep going, or care (install/build/test) and call shell_log(job_id) once "
    "to check progress. No tight loops.";
constexpr std::string_view kMinimalSubAgent =
    "\nsub_agent: {\"task\",\"title\"} for long self-contained subtasks only. No nesting.";
constexpr std::string_view kMinimalSkill = "\nskill: action=search for full content before following.";

// ---- dynamic part ----

constexpr std::string_view kAutoDrive =
    "\n## Auto-drive: execute auto-sent next todo until goal done; use plan_update; reply [WAIT] only if truly blocked";
constexpr std::string_view kMediaSection =
    "\n## Media cache folder\n- Images/videos/SVG generated or drawn are auto-saved under: {} — use it for "
    "intermediate media; to show a picture, output an \"image\" field (path/b64:/data:URL) from tool stdout.{}";
constexpr std::string_view kDiagramSentence = " Diagrams: use the `draw_diagram` tool";
constexpr std::string_view kWorkspaceSection =
    "\n## Workspace (sandbox)\n- Working directory: {} — shell runs here by default; relative paths in "
    "read_file/write_file/edit anchor here; absolute paths outside it are rejected";
constexpr std::string_view kMemoriesHeading = "\n## Memories (topics; full text via memory(id))\n";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A record with no session belongs to every session; one with a session only to that session.
bool belongs(const std::optional<std::string>& record_session, const std::optional<std::string>& session) {
  return !record_session || (session && *record_session == *session);
}

// Lines of the stores, rendered under each store's lock in turn.
struct StoreLines {
  std::vector<std::string> memories, skills, goals, todos, runtimes;
};

StoreLines read_stores(state::Ctx& ctx, const std::optional<std::string>& session) {
  StoreLines out;
  std::vector<std::pair<std::string, std::string>> entries;
  {
    auto mem = ctx.memories.lock();
    for (auto it = mem->rbegin(); it != mem->rend() && entries.size() < kIndexedMemories; ++it)
      entries.emplace_back(it->id, it->content);
  }
  out.memories = memory_index_lines(entries);
  {
    auto skills = ctx.skills.lock();
    for (auto it = skills->rbegin(); it != skills->rend() && out.skills.size() < kListedSkills; ++it)
      out.skills.push_back("- " + it->name);
  }
  {
    auto goals = ctx.goals.lock();
    for (const auto& g : *goals)
      if (g.status == "active" && belongs(g.session_id, session))
        out.goals.push_back(fmt::format("- [{}] {} {}", g.id, g.title, g.detail));
  }
  {
    auto todos = ctx.todos.lock();
    for (const auto& t : *todos)
      if (t.status != "completed" && belongs(t.session_id, session))
        out.todos.push_back(fmt::format("- [{}]{} {} ({})", t.id, t.goal_id ? " goal:" + *t.goal_id : std::string(),
                                        t.content, t.status));
  }
  {
    auto runtimes = ctx.runtimes.lock();
    for (const auto& r : *runtimes)
      if (r.enabled)
        out.runtimes.push_back(r.mode == "compile" ? fmt::format("{}({},compiled)", r.id, r.lang)
                                                   : fmt::format("{}({})", r.id, r.lang));
  }
  return out;
}

// Instructions that enabled plug-ins add to the prompt.
std::string plugin_prompt_fragment(state::Ctx& ctx) {
  const auto list = ctx.plugins.list.get();
  if (list.empty()) return {};
  return plugins::prompt_fragment(list, ctx.config.with([](const config::Config& c) { return c.disabled_plugins; }));
}

std::string dynamic_part(state::Ctx& ctx, const StoreLines& lines) {
  std::string d(kAutoDrive);
  if (!lines.runtimes.empty()) d += "\n## Local interpreters\n" + join(lines.runtimes, ", ");
  const bool diagram = ctx.config.with([](const config::Config& c) { return c.tool_diagram; });
  d += fmt::format(fmt::runtime(kMediaSection), ctx.image_dir().string(), diagram ? kDiagramSentence : "");
  if (auto root = sandbox::effective_root(ctx)) d += fmt::format(fmt::runtime(kWorkspaceSection), root->string());
  if (!lines.goals.empty()) d += "\n## Active goals\n" + join(lines.goals, "\n");
  if (!lines.todos.empty()) d += "\n## Pending todos\n" + join(lines.todos, "\n");
  if (!lines.memories.empty()) d += std::string(kMemoriesHeading) + join(lines.memories, "\n");
  if (!lines.skills.empty()) d += "\n## Skills (names)\n" + join(lines.skills, "\n");
  d += plugin_prompt_fragment(ctx);
  return d;
}

// "Available tools: a, b, run_script, add_memory, memory" (names as stored, registry order).
std::string native_tools_line(state::Ctx& ctx) {
  std::vector<std::string> names;
  for (const auto& t : offered_tools(ctx)) names.push_back(t.name);
  for (const char* n : {"run_script", "add_memory", "memory"}) names.emplace_back(n);
  return "Available tools: " + join(names, ", ");
}

}  // namespace

std::string default_system_prompt_static(bool native, std::string_view skill_hint) {
  std::string out(kDefaultBase);
  if (!native) {
    out += "\n\n";
    out += kExtensionBlock;
    out += "\n\n";
    out += kKnowBlock;
  }
  replace_all(out, kSkillPlaceholder, skill_hint);
  return out;
}

std::string default_system_prompt_for_display(state::Ctx& ctx) {
  std::string out = default_system_prompt_static(true, kSkillHintDisplay);
  replace_all(out, kToolsPlaceholder, dynamic_tools_at_a_glance(ctx, true));
  return out;
}

std::string system_prompt_mode(state::Ctx& ctx, const std::optional<std::string>& session_id, bool native) {
  const StoreLines lines = read_stores(ctx, session_id);

  std::string custom;
  if (std::string text = ctx.config.with([](const config::Config& c) { return c.custom_prompt; });
      !util::trim(text).empty())
    custom = fmt::format("## User custom instruction\n{}\n\n", util::trim(text));

  const std::string dynamic = dynamic_part(ctx, lines);

  const std::string_view rules = native ? kRulesNative : kRulesText;
  const std::string_view skill_hint = native ? kSkillHintNative : kSkillHintText;
  const std::string_view capability = native ? std::string_view() : kCapabilityText;

  std::set<std::string> names;
  for (const auto& t : offered_tools(ctx)) names.insert(util::unicode_lower(t.name));
  const bool shell = names.contains("shell"), sub_agent = names.contains("sub_agent");

  std::string full_rules(rules);
  if (shell) full_rules += native ? kShellRuleNative : kShellRuleText;
  if (sub_agent) full_rules += native ? kSubAgentRuleNative : kSubAgentRuleText;

  const std::string own_base = ctx.config.with([](const config::Config& c) { return c.system_prompt; });
  const bool own = !util::trim(own_base).empty();
  std::string base = own ? std::string(util::trim(own_base)) : default_system_prompt_static(native, skill_hint);

  const std::string tools = native ? native_tools_line(ctx) : dynamic_tools_at_a_glance(ctx, false);
  replace_all(base, kToolsPlaceholder, tools);

  const bool minimal = ctx.config.with([](const config::Config& c) { return c.minimal_prompt; }) && !own;

  std::string static_part;
  if (!minimal) {
    static_part = fmt::format("{}{}\n\n{}\n{}\n", custom, full_rules, base, capability);
  } else {
    std::string m(kMinimalHead);
    if (!native) {
      m += kMinimalAction;
      m += "\n\n## Tools\n" + tools;
    }
    if (shell) m += kMinimalShell;
    if (sub_agent) m += kMinimalSubAgent;
    if (names.contains("skill")) m += kMinimalSkill;
    static_part = custom + m;
  }
  const std::size_t dynamic_from = static_part.size() + kDynamicMarker.size();
  std::string prompt = std::move(static_part);
  prompt += kDynamicMarker;
  prompt += dynamic;
  return fit_prompt_budget(std::move(prompt), dynamic_from);
}

}  // namespace ai
