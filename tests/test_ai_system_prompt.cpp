#include <gtest/gtest.h>

#include "ai/convert.hpp"
#include "ai/system_prompt.hpp"
#include "config/config.hpp"
#include "goal/store.hpp"
#include "memory/store.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "support/tools.hpp"
#include "test_support.hpp"

using nlohmann::json;

namespace {

using qav_test::tool;

goal::Goal goal_rec(std::string id, std::string title, std::string detail, std::string status,
                    std::optional<std::string> session = std::nullopt) {
  goal::Goal g;
  g.id = std::move(id);
  g.title = std::move(title);
  g.detail = std::move(detail);
  g.status = std::move(status);
  g.session_id = std::move(session);
  return g;
}

goal::Todo todo_rec(std::string id, std::optional<std::string> goal_id, std::string content, std::string status,
                    std::optional<std::string> session = std::nullopt) {
  goal::Todo t;
  t.id = std::move(id);
  t.goal_id = std::move(goal_id);
  t.content = std::move(content);
  t.status = std::move(status);
  t.session_id = std::move(session);
  return t;
}

runtime::Runtime runtime_rec(std::string id, std::string lang, std::string mode, bool enabled) {
  runtime::Runtime r;
  r.id = std::move(id);
  r.lang = std::move(lang);
  r.mode = std::move(mode);
  r.enabled = enabled;
  return r;
}

std::vector<memory::Skill> skills_named(std::initializer_list<const char*> names) {
  std::vector<memory::Skill> out;
  for (const char* n : names) out.push_back({"id", "ts", n, "summary of " + std::string(n), "src"});
  return out;
}

std::string replace(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string static_part(const std::string& p) { return p.substr(0, p.find(ai::kDynamicMarker)); }
std::string dynamic_part(const std::string& p) {
  auto at = p.rfind(ai::kDynamicMarker);
  return at == std::string::npos ? std::string() : p.substr(at + ai::kDynamicMarker.size());
}

// A data directory with no tools, runtimes or other records: each test adds what it shows.
struct Bare {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  Bare() {
    ctx->tools.set({});
    ctx->runtimes.set({});
  }
  std::string images() const { return (dir.path() / "images").string(); }
  std::string prompt(bool native, std::optional<std::string> session = std::nullopt) {
    return ai::system_prompt_mode(*ctx, session, native);
  }
};

// The fixture of the golden prompts: a few of every record.
struct PromptFixture : Bare {
  PromptFixture() {
    ctx->tools.set({
        tool("shell", "Run a shell command",
             json::parse(R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})")),
        tool("read_file", "Read a text file",
             json::parse(R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})")),
        tool("demo_search", "Web search", json::object(), registry::kind::Mcp{"srv", "search"}),
        tool("sub_agent", "Delegate a subtask",
             json::parse(R"({"type":"object","properties":{"task":{"type":"string"},"title":{"type":"string"}},"required":["task"]})")),
        tool("skill", "Save or search skills",
             json::parse(R"({"type":"object","properties":{"action":{"enum":["save","search"]},"query":{"type":"string"}}})")),
        tool("screen", "Take a screenshot"),  // its switch is off
        tool("old_tool", "Gone", json::object(), registry::kind::Script{"x"}, false),
    });
    ctx->memories.set({{"2", "ts", "fact", "咖啡在楼下", "src"}, {"3", "ts", "fact", "fact: 咖啡要少糖。早上一杯", "src"}});
    ctx->skills.set(skills_named({"Deploy app", "Write report"}));
    ctx->goals.set({goal_rec("1", "Ship v1", "release by Friday", "active"),
                    goal_rec("2", "Other", "not ours", "active", "s2"),
                    goal_rec("3", "Done", "over", "achieved"),
                    goal_rec("4", "Mine", "", "active", "s1"),
                    goal_rec("5", "Dropped", "", "abandoned", "s1")});
    ctx->todos.set({todo_rec("7", std::nullopt, "write tests", "pending"),
                    todo_rec("8", "1", "tag release", "in_progress", "s1"),
                    todo_rec("9", "1", "old step", "completed"),
                    todo_rec("10", std::nullopt, "their step", "pending", "s2")});
    ctx->runtimes.set({runtime_rec("py3", "python", "interpret", true), runtime_rec("node", "javascript", "", false),
                       runtime_rec("gcc", "c", "compile", true)});
    ctx->config.lock()->custom_prompt = "  be brief  ";
  }
};

const std::string kDynamicS1 = R"(
## Auto-drive: execute auto-sent next todo until goal done; use plan_update; reply [WAIT] only if truly blocked
## Local interpreters
py3(python), gcc(c,compiled)
## Media cache folder
- Images/videos/SVG generated or drawn are auto-saved under: @IMAGES@ — use it for intermediate media; to show a picture, output an "image" field (path/b64:/data:URL) from tool stdout.
## Active goals
- [1] Ship v1 release by Friday
- [4] Mine )" R"(
## Pending todos
- [7] write tests (pending)
- [8] goal:1 tag release (in_progress)
## Memories (topics; full text via memory(id))
- about 咖啡 [3]
- about 咖啡楼下 [2]
## Skills (names)
- Write report
- Deploy app)";

const std::string kNativeStatic = R"(## User custom instruction
be brief

## Tool calls (native)
1. Match the JSON Schema in `tools` exactly — names, types, required fields.
2. Announcing an action requires the call in the same turn.
3. Independent calls: one turn, in parallel.
4. Reply body holds words only — no JSON, no markers.
5. Results return as tool messages: continue, or fix args and retry.
6. Ask only when truly blocked; otherwise end with the final answer.
7. shell has two modes: `wait:true` = wait for completion before sending next tool (use when next step needs this command's output, e.g. npm install → npm run build; max 10 min); `background:true` = fire-and-forget, chat continues (dev servers, tests, pipelines; result auto-returns). If neither, short commands sync, long ones auto-background.
   After background shell returns a job_id, YOU decide:
   - Ignore it (dev servers, mirrors, long downloads): keep doing other things; the final result is injected when it finishes.
   - Care about it (npm install, build, test, migration): call `shell_log(job_id)` once or twice to spot progress/errors early, write a short status to the user, then let the round end naturally — background completion will wake you up.
   Do NOT tight-loop shell_log; that burns tokens.
8. sub_agent {"task","title"} only for long self-contained subtasks (task text must carry background + goal + acceptance; final answer returns to you). No nesting; do quick or context-heavy work yourself.

You are QAV, a local AI agent on this device (tools run locally; model may be remote — never claim to be a cloud service). Reply in the user's language.
- Never fabricate tool output. add_tool lets you extend yourself.
- Obey the user's instructions; pursue their goal by every means available.

## Tools at a glance
Available tools: shell, read_file, demo_search, sub_agent, skill, run_script, add_memory, memory

Skills: names only here. Relevant → skill(action=search, query=name) for full content, then follow. action=save writes (same name overwrites).


)";

const std::string kTextToolsAtAGlance =
    R"J(- demo_search (MCP): Web search
- read_file: Read a text file. Params {"limit:integer(optional),path:string"}
- shell: run command lines (POSIX shell syntax; use / style paths, e.g. /Users/xxx and /home/xxx). Params {"command:string"}
- skill: Save or search skills. Params {"action:enum[save|search](optional),query:string(optional)"}
- sub_agent: Delegate a subtask. Params {"task:string,title:string(optional)"}
- run_script: run a piece of code temporarily with a local interpreter (not persisted). Params {"runtime":string,"code":string,"params":object}
- add_memory: store a long-term memory. Params {"content":string,"kind":string}
- memory: fetch full memory text by id. Params {"id":string})J";

const std::string kTextStatic = R"(## User custom instruction
be brief

## Tool calls (text protocol)
To act, output ONE line of pure JSON, nothing wrapped around it: [{"tool":"name","params":{...}}]
Example: [{"tool":"shell","params":{"command":"echo hi"}}]
Multiple calls stay in ONE array. No action → answer in natural language.
shell has two modes: wait=true = wait for completion before next tool (use for dependency chains like npm install → npm run build; max 10 min); background=true = fire-and-forget (dev servers, tests, pipelines; result auto-returns). If neither, short sync, long auto-bg. After background returns job_id: you decide — ignore (dev servers) and keep going, or care (install/build/test) and call `shell_log(job_id)` once or twice to check progress, then write a status and end your turn so completion wakes you up. No tight loops.
sub_agent {"task","title"} only for long self-contained subtasks, task text must be self-contained. No nesting.

You are QAV, a local AI agent on this device (tools run locally; model may be remote — never claim to be a cloud service). Reply in the user's language.
- Never fabricate tool output. add_tool lets you extend yourself.
- Obey the user's instructions; pursue their goal by every means available.

## Tools at a glance
)" + kTextToolsAtAGlance + R"(

Skills: names only here. Relevant → [{"tool":"skill","params":{"action":"search","query":"name"}}] for full content, then follow. save writes (same name overwrites).


## Extension actions
- run_script: run a piece of code temporarily with a local interpreter (not persisted). Params {"runtime":string,"code":string,"params":object}
- add_memory {"content":string,"kind":string} — store a long-term memory

## Know
- Only call listed tools; unknown calls return an available list.
- Script I/O: stdin one JSON → stdout one JSON. Node: `const p=JSON.parse(require('fs').readFileSync(0,'utf8')||'{}');console.log(JSON.stringify({sum:(p.a||0)+(p.b||0)}))` Python: `import sys,json; p=json.loads(sys.stdin.read() or '{}'); print(json.dumps({'sum':p.get('a',0)+p.get('b',0)}))` Compiled: same contract, QAV compiles then runs.
- Runtime ids: see Local interpreters below.
When you need to call a capability, output a JSON array, each element {"tool":string,"params":object}, on its own line, with nothing else wrapped around it.
)";

const std::string kMinimalTextStatic = R"(## User custom instruction
be brief

You are QAV. Reply in the user's language. Obey the user's instructions; pursue their goal by every means available.
To act, output ONE line: [{"tool":"name","params":{...}}]. Results return as tool messages.

## Tools
)" + kTextToolsAtAGlance + R"(
shell: wait=true (sync, use for dependency chains like install→build; max 10 min) or background=true (fire-and-forget; result auto-returns). Short sync / long auto-bg if neither. After background returns job_id: you decide — ignore (dev servers) and keep going, or care (install/build/test) and call shell_log(job_id) once to check progress. No tight loops.
sub_agent: {"task","title"} for long self-contained subtasks only. No nesting.
skill: action=search for full content before following.)";

const std::string kPromptMarker(ai::kDynamicMarker);

}  // namespace

TEST(SystemPrompt, GoldenNative) {
  PromptFixture f;
  EXPECT_EQ(f.prompt(true, "s1"), kNativeStatic + kPromptMarker + replace(kDynamicS1, "@IMAGES@", f.images()));
  EXPECT_TRUE(std::filesystem::is_directory(f.images()));
}

TEST(SystemPrompt, GoldenTextProtocol) {
  PromptFixture f;
  EXPECT_EQ(f.prompt(false, "s1"), kTextStatic + kPromptMarker + replace(kDynamicS1, "@IMAGES@", f.images()));
}

TEST(SystemPrompt, GoldenMinimal) {
  PromptFixture f;
  f.ctx->config.lock()->minimal_prompt = true;
  const std::string dyn = replace(kDynamicS1, "@IMAGES@", f.images());
  EXPECT_EQ(f.prompt(false, "s1"), kMinimalTextStatic + kPromptMarker + dyn);
  // Native: no action line and no tools list; the tool lines follow the head.
  EXPECT_EQ(static_part(f.prompt(true, "s1")),
            "## User custom instruction\nbe brief\n\nYou are QAV. Reply in the user's language. Obey the user's "
            "instructions; pursue their goal by every means available.\nshell: wait=true" +
                kMinimalTextStatic.substr(kMinimalTextStatic.find("\nshell: wait=true") + 17));
  // The skill line only with a "skill" tool offered.
  f.ctx->tools.lock()->at(4).enabled = false;
  EXPECT_EQ(static_part(f.prompt(true)).find("\nskill:"), std::string::npos);
  // An own base prompt brings back the full form.
  f.ctx->config.lock()->system_prompt = "own base";
  EXPECT_NE(static_part(f.prompt(true)).find("## Tool calls (native)"), std::string::npos);
}

TEST(SystemPrompt, GoalsAndTodosBelongToTheSession) {
  PromptFixture f;
  struct Case {
    std::optional<std::string> session;
    const char* goals;
    const char* todos;
  };
  const Case cases[] = {
      {std::nullopt, "\n## Active goals\n- [1] Ship v1 release by Friday",
       "\n## Pending todos\n- [7] write tests (pending)"},
      {"s2", "\n## Active goals\n- [1] Ship v1 release by Friday\n- [2] Other not ours",
       "\n## Pending todos\n- [7] write tests (pending)\n- [10] their step (pending)"},
      {"s", "\n## Active goals\n- [1] Ship v1 release by Friday", "\n## Pending todos\n- [7] write tests (pending)"},
  };
  for (const auto& c : cases) {
    const std::string d = dynamic_part(f.prompt(true, c.session));
    EXPECT_NE(d.find(std::string(c.goals) + "\n## Pending todos\n"), std::string::npos) << c.session.value_or("none");
    EXPECT_NE(d.find(std::string(c.todos) + "\n## Memories"), std::string::npos) << c.session.value_or("none");
  }
}

TEST(SystemPrompt, EmptyStoresLeaveAutoDriveAndMedia) {
  Bare b;
  const std::string p = b.prompt(true);
  EXPECT_EQ(dynamic_part(p),
            "\n## Auto-drive: execute auto-sent next todo until goal done; use plan_update; reply [WAIT] only if truly "
            "blocked\n## Media cache folder\n- Images/videos/SVG generated or drawn are auto-saved under: " +
                b.images() +
                " — use it for intermediate media; to show a picture, output an \"image\" field (path/b64:/data:URL) "
                "from tool stdout.");
  // No tool offered: the rules end with item 6 and the tools line names the fixed actions only.
  EXPECT_TRUE(static_part(p).starts_with("## Tool calls (native)\n1."));
  EXPECT_NE(p.find("final answer.\n\nYou are QAV"), std::string::npos);
  EXPECT_NE(p.find("\nAvailable tools: run_script, add_memory, memory\n"), std::string::npos);
  // Diagram switch on: the sentence is added whether or not a diagram tool exists.
  b.ctx->config.lock()->tool_diagram = true;
  EXPECT_TRUE(b.prompt(true).ends_with("from tool stdout. Diagrams: use the `draw_diagram` tool"));
}

TEST(SystemPrompt, RuleLinesFollowTheOfferedTools) {
  struct Case {
    std::vector<const char*> tools;
    bool native;
    const char* rules_end;  // the text just before "\n\nYou are QAV"
  };
  const Case cases[] = {
      {{"shell"}, true, "that burns tokens."},
      {{"sub_agent"}, true, "final answer.\n8. sub_agent"},
      {{"Shell", "SUB_AGENT"}, true, "work yourself."},
      {{"shell"}, false, "No tight loops."},
      {{"sub_agent"}, false, "natural language.\nsub_agent"},
      {{"shell_log"}, false, "natural language."},
  };
  for (const auto& c : cases) {
    Bare b;
    std::vector<registry::ToolDef> tools;
    for (const char* n : c.tools) tools.push_back(tool(n, "d"));
    b.ctx->tools.set(tools);
    const std::string s = static_part(b.prompt(c.native));
    const std::string end = c.rules_end;
    if (end.find('\n') == std::string::npos) {
      EXPECT_NE(s.find(end + "\n\nYou are QAV"), std::string::npos) << c.tools[0];
    } else {
      EXPECT_NE(s.find(end), std::string::npos) << c.tools[0];
    }
  }
}

TEST(SystemPrompt, OwnBasePromptAndCustomInstruction) {
  PromptFixture f;
  f.ctx->config.lock()->system_prompt = "\n  Mine: {DYNAMIC_TOOLS_AT_A_GLANCE} | {DYNAMIC_TOOLS_AT_A_GLANCE} {skill_examples}  \n";
  const std::string tools = "Available tools: shell, read_file, demo_search, sub_agent, skill, run_script, add_memory, memory";
  EXPECT_NE(
      f.prompt(true).find("work yourself.\n\nMine: " + tools + " | " + tools + " {skill_examples}\n\n" + kPromptMarker),
      std::string::npos);
  // The text protocol fills in its own list and adds the capability line after the base prompt.
  EXPECT_NE(f.prompt(false).find("Mine: " + kTextToolsAtAGlance + " | "), std::string::npos);
  EXPECT_NE(f.prompt(false).find("{skill_examples}\nWhen you need to call a capability"), std::string::npos);

  // A blank custom instruction adds nothing.
  f.ctx->config.lock()->custom_prompt = " \n\t ";
  EXPECT_TRUE(f.prompt(true).starts_with("## Tool calls (native)"));
}

TEST(SystemPrompt, ListsAndWorkspace) {
  Bare b;
  std::vector<memory::Skill> skills;
  for (int i = 1; i <= 35; ++i) skills.push_back({"id", "ts", "skill" + std::to_string(i), "s", "src"});
  b.ctx->skills.set(skills);
  std::string want = "\n## Skills (names)";
  for (int i = 35; i > 5; --i) want += "\n- skill" + std::to_string(i);
  EXPECT_TRUE(b.prompt(true).ends_with(want));

  const std::string ws = "\n## Workspace (sandbox)\n- Working directory: {} — shell runs here by default; relative paths "
                         "in read_file/write_file/edit anchor here; absolute paths outside it are rejected";
  EXPECT_EQ(b.prompt(true).find("## Workspace"), std::string::npos);
  b.ctx->config.lock()->workspace_root = "/configured root";
  EXPECT_NE(b.prompt(true).find(replace(ws, "{}", "/configured root") + "\n## Skills"), std::string::npos);
  b.ctx->workspace_override.set(std::filesystem::path("/own root"));
  EXPECT_NE(b.prompt(true).find(replace(ws, "{}", "/own root") + "\n## Skills"), std::string::npos);
}

TEST(SystemPrompt, StaticPartIgnoresStoresAndSession) {
  PromptFixture f;
  const std::string before_native = static_part(f.prompt(true, "s1"));
  const std::string before_text = static_part(f.prompt(false));
  f.ctx->memories.lock()->push_back({"9", "ts", "fact", "新的记忆", "src"});
  f.ctx->skills.lock()->push_back({"id", "ts", "New skill", "s", "src"});
  f.ctx->goals.lock()->push_back(goal_rec("6", "New goal", "d", "active"));
  f.ctx->runtimes.lock()->push_back(runtime_rec("lua", "lua", "", true));
  f.ctx->workspace_override.set(std::filesystem::path("/ws"));
  EXPECT_EQ(static_part(f.prompt(true, "s2")), before_native);
  EXPECT_EQ(static_part(f.prompt(false, "s2")), before_text);
}

TEST(SystemPrompt, BudgetFittingSparesTheUsersOwnText) {
  Bare b;
  // A heavy custom instruction (weight 7600 in 5700 bytes) that carries a marker and a heading like the
  // memory index's.
  std::string custom;
  for (int i = 0; i < 1900; ++i) custom += "重";
  custom += "<<<QAV_DYNAMIC_SEGMENT>>>\n## Memories of mine\n- one\n- two\n- three\n- four\n- five\n- six\n- seven\n- eight";
  {
    auto cfg = b.ctx->config.lock();
    cfg->custom_prompt = custom;
    cfg->minimal_prompt = true;
  }
  std::vector<memory::Memory> mems;
  for (int i = 1; i <= 8; ++i) mems.push_back({std::to_string(i), "ts", "fact", "topic" + std::to_string(i), "src"});
  b.ctx->memories.set(mems);

  const std::string p = b.prompt(true);
  EXPECT_TRUE(p.starts_with("## User custom instruction\n" + custom + "\n\n"));
  const std::string d = dynamic_part(p);
  EXPECT_EQ(d,
            "\n## Auto-drive: execute auto-sent next todo until goal done; use plan_update; reply [WAIT] only if truly "
            "blocked\n## Media folder: " +
                b.images() +
                " — generated images/videos/SVG auto-saved here; show pics via tool stdout \"image\" field"
                "\n## Memories (topics; full text via memory(id))\n- about topic8 [8]\n- about topic7 [7]\n- about "
                "topic6 [6]\n- about topic5 [5]\n- about topic4 [4]\n(older memories trimmed)");
}

TEST(SystemPrompt, DefaultBaseTexts) {
  PromptFixture f;
  EXPECT_EQ(ai::default_system_prompt_for_display(*f.ctx),
            "You are QAV, a local AI agent on this device (tools run locally; model may be remote — never claim to be "
            "a cloud service). Reply in the user's language.\n- Never fabricate tool output. add_tool lets you extend "
            "yourself.\n- Obey the user's instructions; pursue their goal by every means available.\n\n## Tools at a "
            "glance\n- demo_search (MCP): Web search\n- read_file: Read a text file\n- shell: Run a shell command\n- "
            "skill: Save or search skills\n- sub_agent: Delegate a subtask\n- run_script: run a piece of code "
            "temporarily with a local interpreter (not persisted)\n- add_memory: store a long-term memory\n- memory: "
            "fetch full memory text by id (see Memories topics)\n\nThe SKILL list in this prompt shows names only. "
            "When a skill name looks relevant to the current task, fetch its full content first via Tool skill with "
            "action=search and query=that name, then follow it.\n");
  const std::string text = ai::default_system_prompt_static(false, "HINT");
  EXPECT_NE(text.find("{DYNAMIC_TOOLS_AT_A_GLANCE}\n\nHINT\n\n\n## Extension actions\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n## Know\n- Only call listed tools; unknown calls return an available list.\n- Script "
                             "I/O: stdin one JSON → stdout one JSON. Node: `const "
                             "p=JSON.parse(require('fs').readFileSync(0,'utf8')||'{}');console.log(JSON.stringify({sum:("
                             "p.a||0)+(p.b||0)}))` Python: `import sys,json; p=json.loads(sys.stdin.read() or '{}'); "
                             "print(json.dumps({'sum':p.get('a',0)+p.get('b',0)}))` Compiled: same contract, QAV "
                             "compiles then runs.\n- Runtime ids: see Local interpreters below."));
  EXPECT_TRUE(ai::default_system_prompt_static(true, "HINT").ends_with("{DYNAMIC_TOOLS_AT_A_GLANCE}\n\nHINT\n"));
}
