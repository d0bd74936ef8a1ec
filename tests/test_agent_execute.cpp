// One tool call of the model: name, resolution, switches, approval, the turn's own tools.
#include <gtest/gtest.h>

#include "memory/memory.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "agent/approval.hpp"
#include "agent/approval_table.hpp"
#include "agent/execute.hpp"
#include "agent/turn_tools.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "memory/store.hpp"
#include "registry/desktop_tools.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;
namespace kind = registry::kind;

namespace {

struct Exec : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  events::Subscription front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});

  Exec() {
    add("echo_params", kind::Script{"params"});
    add("paused_tool", kind::Script{"1"}, false);
    runtime::Runtime sh;
    sh.id = "sh";
    sh.name = "sh";
    sh.path = "/bin/sh";
    sh.lang = "sh";
    sh.mode = "interpret";
    ctx->runtimes.lock()->push_back(sh);
    ctx->config.lock()->tool_approval = "allow_all";
    // The built-in tools these tests call, as the built-in table lists them.
    for (const char* name : {"read_file", "shell", "shell_log", "skill", "send_file", "screen", "mouse", "keyboard",
                             "draw_diagram", "view_image"})
      ctx->tools.lock()->push_back(registry::ToolDef{std::string("builtin.") + name, name, "d", Json::object(),
                                                     kind::Builtin{name}, "system", "t", true});
  }

  void add(const std::string& name, registry::ToolKind k, bool enabled = true) {
    ctx->tools.lock()->push_back(registry::ToolDef{"tool-" + name, name, "d", Json::object(), std::move(k), "test",
                                                   "t", enabled});
  }

  // Installs a built-in handler that answers {"handled": tool, "params": params}.
  void probe(const std::string& handler) {
    registry::set_builtin_handler(*ctx, handler,
                                  [handler](state::Ctx&, const Json& p, const std::string&,
                                            const std::optional<std::string>&, std::stop_token) -> Result<Json> {
                                    return Json{{"handled", handler}, {"params", p}};
                                  });
  }

  Result<Json> call(std::string_view name, const Json& params = Json::object()) {
    return agent::execute_tool_call(ctx, std::nullopt, name, params);
  }

  std::vector<audit::AuditEntry> audited(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }

  // Runs the call on a thread, answers its approval request and returns its result.
  Result<Json> call_answering(std::string_view name, bool allow, const Json& params = Json::object()) {
    auto result = std::async(std::launch::async, [&, n = std::string(name)] { return call(n, params); });
    std::string id;
    for (int i = 0; i < 1000 && id.empty(); ++i) {
      {
        auto map = ctx->approvals.lock();
        if (!map->empty()) id = map->begin()->first;
      }
      if (id.empty()) std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(id.empty()) << "no approval was asked for " << name;
    if (!id.empty()) {
      EXPECT_TRUE(agent::answer_approval(*ctx, id, allow, "local-app"));
    }
    return result.get();
  }

  std::string enabled_names() {
    std::string out;
    for (const auto& t : ctx->tools.get())
      if (t.enabled) out += (out.empty() ? "" : ", ") + t.name;
    return out;
  }
};

Json unknown(std::string_view name, std::string_view available) {
  return Json{{"error", fmt::format("Unknown tool '{}'. Available: {}", name, available)},
              {"hint", "Retry with one of the available tools above, using its exact name and schema."}};
}

}  // namespace

TEST_F(Exec, NamesAreTrimmedAndResolvedIgnoringAsciiCase) {
  const Json params = {{"a", 1}};
  for (std::string_view name : {" echo_params ", "ECHO_Params", "\techo_params\xe3\x80\x80"}) {
    SCOPED_TRACE(name);
    auto r = call(name, params);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, params);
  }
  auto invoked = audited("tool.invoke");
  ASSERT_EQ(invoked.size(), 3u);
  for (const auto& e : invoked) {
    EXPECT_EQ(e.actor, "ai-self");
    EXPECT_EQ(e.target, "echo_params");
  }
}

TEST_F(Exec, NamesNoToolBearsGetTheListOfToolsWithAHint) {
  // The turn's own names match exactly; any other spelling is looked for in the registry.
  EXPECT_EQ(call("Run_Script"), Result<Json>(unknown("Run_Script", enabled_names())));
  EXPECT_EQ(call("   "), Result<Json>(unknown("", enabled_names())));
  EXPECT_EQ(enabled_names().find("paused_tool"), std::string::npos);
  EXPECT_EQ(call("PAUSED_TOOL").error(), "Tool `paused_tool` is paused; enable it on the Tools page first");
  for (auto& t : *ctx->tools.lock()) t.enabled = false;
  EXPECT_EQ(call("nothing"), Result<Json>(unknown("nothing", "")));
  EXPECT_TRUE(audited("tool.invoke").empty());
}

TEST_F(Exec, SwitchedOffToolsAreRefusedWhateverTheModelWrites) {
  ctx->config.lock()->tool_approval = "ask";
  const std::pair<std::string_view, std::string_view> off[] = {
      {"screen", registry::kScreenOff},
      {"MOUSE", registry::kMouseOff},
      {" keyboard", registry::kKeyboardOff},
      {"view_image", "view_image is disabled: enable it in 设置 → AI 行为设置 → 本机操控（图片查看开关）"},
      {"Draw_Diagram", "draw_diagram is disabled: enable it in 设置 → AI 行为设置 → 本机操控（图表绘制开关）"},
  };
  for (const auto& [name, text] : off) EXPECT_EQ(call(name, Json{{"action", "type"}}).error(), text) << name;
  // Refused before anybody was asked.
  EXPECT_TRUE(audited("tool.approval_request").empty());

  probe("keyboard");
  ctx->config.lock()->tool_keyboard = true;
  ctx->config.lock()->tool_approval = "allow_all";
  auto r = call("keyboard", Json{{"action", "type"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["handled"], "keyboard");
}

TEST_F(Exec, ApprovalModesDecideWhoIsAsked) {
  probe("read_file");

  ctx->config.lock()->tool_approval = "ask";
  // An unknown tool is put to the user first; the unknown-tool object comes after the yes.
  EXPECT_EQ(call_answering("no_such_tool", true), Result<Json>(unknown("no_such_tool", enabled_names())));
  EXPECT_EQ(call_answering("echo_params", false).error(), "User rejected the tool call `echo_params`");
  EXPECT_TRUE(audited("tool.invoke").empty());  // the rejected tool did not run
  EXPECT_TRUE(call_answering("memory", true).error().starts_with("memory requires the id parameter"));
  EXPECT_EQ(audited("tool.approval_request").size(), 3u);

  // "auto": the read-only built-in tools and the memory lookup run unasked; a user tool, even one
  // named like a reader, and saving a memory are asked for.
  ctx->config.lock()->tool_approval = "auto";
  ctx->audit.clear();
  add("read_secrets", kind::Script{"'secrets'"});
  EXPECT_EQ((*call("READ_FILE", Json{{"path", "a"}}))["handled"], "read_file");
  EXPECT_EQ(call("memory", Json{{"id", "9"}}).error(), "memory '9' not found. Available ids: (none)");
  EXPECT_TRUE(audited("tool.approval_request").empty());
  EXPECT_EQ(call_answering("read_secrets", true), Result<Json>(Json("secrets")));
  EXPECT_EQ(call_answering("add_memory", false, Json{{"content", "x"}}).error(),
            "User rejected the tool call `add_memory`");
  EXPECT_EQ(audited("tool.approval_request").size(), 2u);

  // "allow_all" records no approval at all.
  ctx->config.lock()->tool_approval = "allow_all";
  ctx->audit.clear();
  EXPECT_TRUE(call("echo_params"));
  EXPECT_TRUE(call("add_memory", Json{{"content", "x"}}));
  for (const auto& e : ctx->audit.get().entries) EXPECT_FALSE(e.action.starts_with("tool.appro")) << e.action;
}

TEST_F(Exec, RunScriptRunsCodeWithARegisteredRuntime) {
  struct Case {
    std::string name;
    Json params;
    Result<Json> expected;
    std::optional<bool> audited_ok;  // none: no "script.run" record
  };
  const std::string missing = "run_script requires runtime and code parameters";
  const std::vector<Case> cases = {
      {"params reach the program", {{"runtime", "sh"}, {"code", "cat"}, {"params", {{"a", 1}}}}, Json{{"a", 1}}, true},
      {"no params: an empty object", {{"runtime", "sh"}, {"code", "cat"}}, Json::object(), true},
      {"null params stay null", {{"runtime", "sh"}, {"code", "cat"}, {"params", nullptr}}, Json(nullptr), true},
      {"runtime as a number", {{"runtime", 5}, {"code", "cat"}}, fail(missing), std::nullopt},
      {"empty code", {{"runtime", "sh"}, {"code", ""}}, fail(missing), std::nullopt},
      {"unknown runtime",
       {{"runtime", "nope"}, {"code", "cat"}},
       fail("Runtime `nope` is not registered; refresh the runtime detection on the Tools page first"),
       false},
      {"failing program", {{"runtime", "sh"}, {"code", "echo broken >&2; exit 3"}},
       fail("Execution failed (exit code Some(3)): broken"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->audit.clear();
    EXPECT_EQ(call("run_script", c.params), c.expected);
    auto runs = audited("script.run");
    if (!c.audited_ok) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].actor, "ai-self");
    EXPECT_EQ(runs[0].target, "run_script");
    EXPECT_EQ(runs[0].detail, (Json{{"ok", *c.audited_ok}}));
    EXPECT_EQ(runs[0].ok, *c.audited_ok);
  }
}

TEST_F(Exec, RunScriptLimitsAndWaits) {
  // A limit of 0 means one second, enforced by the runner.
  ctx->config.lock()->tool_timeout_secs = 0;
  const Json endless = {{"runtime", "sh"}, {"code", "sleep 30"}};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("run_script", endless).error(), "Execution timed out (1s), process killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // The outer wait gives up on its own and names the limit, not the limit plus the grace.
  ctx->audit.clear();
  EXPECT_EQ(agent::run_script_tool(ctx, endless, {}, -500ms).error(), "Script execution timed out (1s)");
  auto runs = audited("script.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].ok);

  // A stopped wait returns at once and records nothing.
  ctx->audit.clear();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(agent::run_script_tool(ctx, endless, stop.get_token()).error(), registry::kCallCancelled);
  EXPECT_TRUE(audited("script.run").empty());
}

TEST_F(Exec, MemoriesAreKeptAndLookedUp) {
  const std::string no_content = "add_memory requires the content parameter";
  EXPECT_EQ(call("add_memory", Json::object()).error(), no_content);
  EXPECT_EQ(call("add_memory", Json{{"content", ""}}).error(), no_content);
  EXPECT_EQ(call("add_memory", Json{{"content", 7}}).error(), no_content);
  // Blank content would be stored empty while the model is told it was kept.
  EXPECT_EQ(call("add_memory", Json{{"content", "  \n "}}).error(), no_content);
  EXPECT_EQ(call("add_memory", Json{{"content", " likes tea "}}), Result<Json>(Json{{"saved", " likes tea "}}));
  EXPECT_EQ(call("add_memory", Json{{"content", "b"}, {"kind", ""}}), Result<Json>(Json{{"saved", "b"}}));
  EXPECT_EQ(call("add_memory", Json{{"content", "c"}, {"kind", 3}}), Result<Json>(Json{{"saved", "c"}}));
  auto mems = ctx->memories.get();
  ASSERT_EQ(mems.size(), 3u);
  EXPECT_EQ(mems[0].id, "1");
  EXPECT_EQ(mems[0].content, "likes tea");
  EXPECT_EQ(mems[0].kind, "raw");
  EXPECT_EQ(mems[0].source, "ai");
  EXPECT_EQ(mems[1].kind, "");
  EXPECT_EQ(mems[2].kind, "raw");
  EXPECT_EQ(mems[2].id, "3");
  // Written to the store file (additions are written late; flush them).
  memory::persist(ctx->memory_store);
  EXPECT_NE(util::read_file(dir.path() / "memories.json").value_or("").find("likes tea"), std::string::npos);

  ctx->memories.lock()->push_back(memory::Memory{"Ab7", "2024-01-01 00:00:00", "note", "x", "user"});
  EXPECT_EQ(call("memory", Json{{"id", "aB7"}}),
            Result<Json>(Json{{"content", "x"}, {"id", "Ab7"}, {"kind", "note"}, {"source", "user"},
                              {"ts", "2024-01-01 00:00:00"}}));
  EXPECT_EQ(call("memory", Json{{"id", 1}}).error(), "memory requires the id parameter");
  EXPECT_EQ(call("memory", Json{{"id", ""}}).error(), "memory requires the id parameter");
  EXPECT_EQ(call("memory", Json{{"id", "9"}}).error(), "memory '9' not found. Available ids: 1, 2, 3, Ab7");
  // The exact names only: "Memory" is no tool of the turn's.
  EXPECT_TRUE(call("Memory", Json{{"id", "1"}})->contains("hint"));
}
