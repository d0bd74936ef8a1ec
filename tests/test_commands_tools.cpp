// Tool, script-run and runtime commands through the window's dispatcher, with Debian's python3
// and bash as real runtimes in a temporary data directory, and "tools.json" and the audit log
// as they end up on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "audit/log.hpp"
#include "commands/tools.hpp"
#include "config/config.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/store.hpp"
#include "script_runtime/script_runtime.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ToolCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  void SetUp() override { script_runtime::install_interpreter_runner(*ctx); }

  json ok(std::string_view name, const json& args = json::object()) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string err(std::string_view name, const json& args = json::object()) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.error();
  }
  // The audit records of `action`, in order, as {"actor", "target", "detail", "ok"}.
  std::vector<json> audits(std::string_view action) {
    std::vector<json> out;
    for (const auto& e : util::json::to_value(ctx->audit.get().entries))
      if (e["action"] == action)
        out.push_back(json{{"actor", e["actor"]}, {"target", e["target"]}, {"detail", e["detail"]}, {"ok", e["ok"]}});
    return out;
  }
  json tools_file() {
    std::ifstream in(dir.path() / "tools.json");
    return json::parse(in, nullptr, false);
  }
  json entry_named(const json& list, std::string_view name) {
    for (const auto& t : list["tools"])
      if (t["name"] == name) return t;
    return json();
  }
  void set_timeout(uint32_t secs) { ctx->config.lock()->tool_timeout_secs = secs; }
  // Debian's python3 and bash as runtimes added by hand.
  bool add_real_runtimes() {
    if (!fs::exists("/usr/bin/python3") || !fs::exists("/bin/bash")) return false;
    ok("add_runtime", {{"id", "python3"}, {"name", "Python"}, {"path", "/usr/bin/python3"}, {"lang", "py"}});
    ok("add_runtime", {{"id", "bash"}, {"name", "Bash"}, {"path", "/bin/bash"}, {"lang", "sh"}});
    return true;
  }
};

}  // namespace

TEST_F(ToolCmds, ListShowsTheDesktopGatesAndRefusalsPassUnaudited) {
  json list = ok("list_tools");
  ASSERT_FALSE(list["tools"].empty());
  EXPECT_EQ(list["tools"][0]["kind"]["kind"], "builtin");
  for (const auto& t : list["tools"]) {
    ASSERT_TRUE(t.contains("gate_enabled")) << t.dump();
    const std::string name = t["name"];
    const bool desktop = name == "screen" || name == "mouse" || name == "keyboard" || name == "draw_diagram" ||
                         name == "view_image";
    EXPECT_EQ(t["gate_enabled"], !desktop) << name;  // every desktop switch is off at first
  }
  const json mouse = entry_named(list, "mouse");
  ASSERT_FALSE(mouse.is_null());
  ok("set_desktop_tools", {{"screen", false}, {"mouse", true}, {"keyboard", false}, {"diagram", false}, {"viewimage", false}});
  json after = entry_named(ok("list_tools"), "mouse");
  EXPECT_TRUE(after["gate_enabled"]);
  EXPECT_EQ(after["enabled"], mouse["enabled"]);
  EXPECT_FALSE(entry_named(ok("list_tools"), "screen")["gate_enabled"]);

  EXPECT_EQ(err("remove_tool", {{"id", mouse["id"]}}), "Builtin tools cannot be deleted");
  EXPECT_EQ(err("remove_tool", {{"id", "tool-none"}}), "Tool `tool-none` does not exist");
  EXPECT_EQ(err("set_tool_enabled", {{"id", "tool-none"}, {"enabled", false}}), "Tool `tool-none` does not exist");
  EXPECT_TRUE(audits("tool.remove").empty());

  // Built-in tools may be paused like any other.
  EXPECT_EQ(ok("set_tool_enabled", {{"id", mouse["id"]}, {"enabled", false}}),
            (json{{"id", mouse["id"]}, {"enabled", false}}));
  EXPECT_FALSE(entry_named(ok("list_tools"), "mouse")["enabled"]);
}

TEST_F(ToolCmds, RemoteToolIsRegisteredListedAndRemoved) {
  EXPECT_EQ(err("register_tool", {{"name", ""}, {"description", "d"}, {"url", " \t "}}), "回调 URL 不能为空");
  const std::string url = "  http://127.0.0.1:9/hook  ";
  json tool = ok("register_tool", {{"name", " hook "}, {"description", "calls back"}, {"url", url}})["tool"];
  EXPECT_EQ(tool["name"], "hook");
  EXPECT_EQ(tool["kind"], (json{{"kind", "remote"}, {"url", "http://127.0.0.1:9/hook"}}));
  EXPECT_EQ(tool["parameters"], commands::free_form_schema());
  EXPECT_EQ(tool["created_by"], "local-user");
  EXPECT_EQ(audits("tool.register"),
            (std::vector<json>{{{"actor", "local-user"}, {"target", "hook"}, {"detail", {{"url", url}}}, {"ok", true}}}));

  EXPECT_EQ(entry_named(ok("list_tools"), "hook")["id"], tool["id"]);
  bool stored = false;
  for (const auto& t : tools_file())
    if (t["id"] == tool["id"]) stored = t["kind"]["url"] == "http://127.0.0.1:9/hook";
  EXPECT_TRUE(stored);

  EXPECT_EQ(err("register_tool", {{"name", "HOOK"}, {"description", ""}, {"url", "http://x"}}),
            "Tool `HOOK` already exists");
  EXPECT_EQ(audits("tool.register").size(), 1u);

  EXPECT_EQ(ok("remove_tool", {{"id", tool["id"]}}), (json{{"removed", tool["id"]}}));
  EXPECT_EQ(audits("tool.remove"),
            (std::vector<json>{{{"actor", "local-user"}, {"target", "hook"}, {"detail", json::object()}, {"ok", true}}}));
  EXPECT_TRUE(entry_named(ok("list_tools"), "hook").is_null());
  for (const auto& t : tools_file()) EXPECT_NE(t["id"], tool["id"]);
}

TEST_F(ToolCmds, ScriptToolRunsWithTheFirstPythonAndIsInvokedById) {
  if (!add_real_runtimes()) GTEST_SKIP() << "python3 or bash is not installed";
  // Blank code is refused before the runtime is looked at.
  EXPECT_EQ(err("register_script_tool", {{"name", "t"}, {"description", ""}, {"runtime", "nope"}, {"code", " \n "}}),
            "脚本代码不能为空");
  EXPECT_EQ(err("register_script_tool", {{"name", "t"}, {"description", ""}, {"runtime", "nope"}, {"code", "1"}}),
            "解释器 `nope` 未注册");
  const fs::path mark = dir.path() / "ran.txt";
  const std::string code =
      "import json, sys\np = json.load(sys.stdin)\nopen(p['mark'], 'a').write('x')\n"
      "print(json.dumps({'twice': p['n'] * 2}))\n";
  json tool = ok("register_script_tool", {{"name", "doubler"}, {"description", "d"}, {"runtime", "py"}, {"code", code}})["tool"];
  // No runtime has the id "py": the first Python stands in, and the tool keeps what was asked.
  EXPECT_EQ(tool["kind"], (json{{"kind", "interpreter"}, {"runtime", "py"}, {"code", code}}));
  EXPECT_EQ(audits("tool.register").back()["detail"], (json{{"runtime", "py"}}));
  EXPECT_EQ(err("register_script_tool", {{"name", "DOUBLER"}, {"description", ""}, {"runtime", "bash"}, {"code", "echo"}}),
            "Tool `DOUBLER` already exists");

  const json params = {{"n", 21}, {"mark", mark.string()}};
  EXPECT_EQ(ok("invoke_tool", {{"id", tool["id"]}, {"params", params}}), (json{{"twice", 42}}));
  EXPECT_EQ(err("invoke_tool", {{"id", "doubler"}, {"params", params}}), "Tool `doubler` does not exist");
  ok("set_tool_enabled", {{"id", tool["id"]}, {"enabled", false}});
  EXPECT_FALSE(err("invoke_tool", {{"id", tool["id"]}, {"params", params}}).empty());
  std::ifstream in(mark);
  std::string marks((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(marks, "x");  // the paused tool did not run
}

TEST_F(ToolCmds, ScriptRunsAnswerJsonOrTextAndAreAudited) {
  if (!add_real_runtimes()) GTEST_SKIP() << "python3 or bash is not installed";
  EXPECT_EQ(ok("run_script", {{"runtime", "python3"},
                              {"code", "import json,sys\nprint(json.dumps({'got': json.load(sys.stdin)}))"},
                              {"params", {{"a", "中文"}}}}),
            (json{{"got", {{"a", "中文"}}}}));
  EXPECT_EQ(ok("run_script", {{"runtime", "bash"}, {"code", "echo plain words"}, {"params", nullptr}}),
            (json{{"stdout", "plain words"}}));
  const std::string refusal = err("run_script", {{"runtime", "nope"}, {"code", "1"}, {"params", json::object()}});
  EXPECT_NE(refusal.find("Runtime `nope` is not registered"), std::string::npos) << refusal;

  // A script that never ends is killed by the runner at the limit: its words, not those of the
  // wait that gives up five seconds later.
  set_timeout(2);
  const std::string late = err("run_script", {{"runtime", "bash"}, {"code", "while :; do sleep 0.1; done"}, {"params", 1}});
  EXPECT_EQ(late, "Execution timed out (2s), process killed");

  auto ran = audits("script.run");
  ASSERT_EQ(ran.size(), 4u);
  const std::vector<std::pair<std::string, bool>> want{{"python3", true}, {"bash", true}, {"nope", false}, {"bash", false}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ran[i]["target"], want[i].first);
    EXPECT_EQ(ran[i]["detail"], (json{{"ok", want[i].second}}));
    EXPECT_EQ(ran[i]["ok"], want[i].second);
    EXPECT_EQ(ran[i]["actor"], "local-user");
  }
}

TEST_F(ToolCmds, ScriptRunLimitAndWaitFollowTheConfiguredTimeout) {
  struct Case {
    uint32_t configured;
    std::chrono::seconds limit, wait;
  } cases[] = {{0, 1s, 6s}, {1, 1s, 6s}, {120, 120s, 125s}, {600, 600s, 605s}, {1000, 600s, 605s}};
  for (const auto& c : cases) {
    set_timeout(c.configured);
    std::mutex mu;
    std::optional<std::chrono::seconds> limit, wait;
    std::atomic<bool> ended{false};
    commands::ScriptRunSeams seams;
    // A run that lasts until it is given up.
    seams.run = [&](state::Ctx&, std::string_view, std::string_view, const json&, std::chrono::seconds l,
                    std::stop_token st) -> Result<json> {
      {
        std::lock_guard g(mu);
        limit = l;
      }
      util::sleep_for(st, 60s);
      ended = true;
      return json(1);
    };
    // The clock runs out at once.
    seams.deadline = [&](std::chrono::seconds w) {
      std::lock_guard g(mu);
      wait = w;
      return util::Deadline(0ms);
    };
    auto r = commands::run_script(*ctx, "rt", "code", json::object(), {}, seams);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("脚本执行超时（{} 秒）", c.limit.count()));
    // The run that was waited for no longer is ended, not left behind. It may only now be
    // entering the runner on a loaded machine, and it writes to this iteration's locals.
    for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended);
    std::lock_guard g(mu);
    EXPECT_EQ(limit, c.limit) << c.configured;
    EXPECT_EQ(wait, c.wait) << c.configured;
  }
  auto timed_out = audits("script.run");
  ASSERT_EQ(timed_out.size(), std::size(cases));
  EXPECT_EQ(timed_out[0], (json{{"actor", "local-user"}, {"target", "rt"}, {"detail", {{"ok", false}}}, {"ok", false}}));

  // A run that dies answers the task's failure and is not audited.
  commands::ScriptRunSeams dying;
  dying.run = [](state::Ctx&, std::string_view, std::string_view, const json&, std::chrono::seconds,
                 std::stop_token) -> Result<json> { throw std::runtime_error("boom"); };
  auto r = commands::run_script(*ctx, "rt", "code", json::object(), {}, dying);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "脚本任务失败: boom");
  EXPECT_EQ(audits("script.run").size(), std::size(cases));
}

TEST_F(ToolCmds, RuntimeCommandsPassRefusalsAndAuditChanges) {
  EXPECT_EQ(err("add_runtime", {{"id", "  "}, {"name", ""}, {"path", "/bin/sh"}, {"lang", ""}}), "解释器 id 与 path 不能为空");
  EXPECT_TRUE(audits("runtime.add").empty());

  json a = ok("add_runtime", {{"id", " a "}, {"name", ""}, {"path", "/bin/sh"}, {"lang", ""}})["runtime"];
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["name"], "a");
  EXPECT_EQ(a["lang"], "js");
  EXPECT_TRUE(a["manual"]);
  EXPECT_EQ(a.size(), 9u);
  ok("add_runtime", {{"id", "b"}, {"name", "B"}, {"path", "/bin/sh"}, {"lang", "sh"}});
  ok("add_runtime", {{"id", "a"}, {"name", "again"}, {"path", "/bin/bash"}, {"lang", "sh"}});
  json listed = ok("list_runtimes")["runtimes"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "b");
  EXPECT_EQ(listed[1]["name"], "again");  // replaced, now last
  EXPECT_EQ(audits("runtime.add").back(),
            (json{{"actor", "local-user"}, {"target", "a"}, {"detail", {{"path", "/bin/bash"}}}, {"ok", true}}));

  EXPECT_EQ(err("remove_runtime", {{"id", "zz"}}), "解释器 `zz` 不存在");
  EXPECT_EQ(err("set_runtime_enabled", {{"id", "zz"}, {"enabled", true}}), "解释器 `zz` 不存在");
  EXPECT_TRUE(audits("runtime.remove").empty());
  EXPECT_TRUE(audits("runtime.enable").empty());

  EXPECT_EQ(ok("set_runtime_enabled", {{"id", "a"}, {"enabled", false}}), (json{{"enabled", false}, {"id", "a"}}));
  EXPECT_EQ(audits("runtime.disable"),
            (std::vector<json>{{{"actor", "local-user"}, {"target", "a"}, {"detail", {{"enabled", false}}}, {"ok", true}}}));
  EXPECT_FALSE(runtime::Store(dir.path()).get()[1].enabled);

  EXPECT_EQ(ok("remove_runtime", {{"id", "b"}}), (json{{"removed", "b"}}));
  EXPECT_EQ(audits("runtime.remove").back()["detail"], json::object());

  // Detection keeps the runtime added by hand and counts the new list.
  json fresh = ok("refresh_runtimes")["runtimes"];
  bool kept = false;
  for (const auto& r : fresh) kept = kept || (r["id"] == "a" && r["manual"] == true && r["enabled"] == false);
  EXPECT_TRUE(kept) << fresh.dump();
  EXPECT_EQ(audits("runtime.refresh"),
            (std::vector<json>{{{"actor", "local-user"}, {"target", "detect"}, {"detail", {{"count", fresh.size()}}}, {"ok", true}}}));
  EXPECT_EQ(ok("list_runtimes")["runtimes"], fresh);
}
