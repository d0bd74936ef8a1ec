#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "registry/dispatch.hpp"
#include "script_runtime/script_runtime.hpp"
#include "runtime/store.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json::Json;
using runtime::Runtime;

namespace {

using Clock = std::chrono::steady_clock;

Runtime rt(std::string id, std::string path, std::string lang, std::string mode = "interpret") {
  Runtime r;
  r.id = std::move(id);
  r.name = "rt-name";
  r.path = std::move(path);
  r.lang = std::move(lang);
  r.mode = std::move(mode);
  return r;
}

// Every test writes its temporary files into its own folder, so it can see that they are gone.
struct ScriptRuns : testing::Test {
  qav_test::TempDir data;
  qav_test::TempDir tmp;
  qav_test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  Result<Json> run(const Runtime& r, std::string_view code, std::optional<Json> params = Json::object(),
                   std::chrono::seconds limit = 60s) {
    return script_runtime::run(data.path(), r, code, params, limit);
  }
  bool temp_empty() { return fs::is_empty(tmp.path()); }
};

}  // namespace

TEST_F(ScriptRuns, PythonScriptGetsItsParametersAndReturnsJson) {
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : qav_test::find_program("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  auto r = run(rt("python3", python, "py"),
               "import json, sys\np = json.load(sys.stdin)\nprint(json.dumps({'sum': p['a'] + p['b'], 'n': p['s']}))\n",
               Json{{"a", 40}, {"b", 2}, {"s", "中文"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"n", "中文"}, {"sum", 42}}));
  EXPECT_TRUE(temp_empty());
}

TEST_F(ScriptRuns, NodeScriptGetsItsParametersAndTheToolModuleFolder) {
  const std::string node = qav_test::find_program("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  auto r = run(rt("node", node, "js"),
               "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const p=JSON.parse(s);"
               "console.log(JSON.stringify({x:p.x*2, np:process.env.NODE_PATH, cwd:process.cwd()}))})",
               Json{{"x", 21}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["x"], 42);
  EXPECT_EQ((*r)["np"], (data.path() / "toolhomes/node_modules").string());
  EXPECT_EQ((*r)["cwd"], (data.path() / "toolhomes").string());
}

TEST_F(ScriptRuns, ScriptFileIsPrivateAndGoneAfterwards) {
  // sh runs the script file: it reports its own mode, name and folder.
  auto r = run(rt("shx", "/bin/sh", "zz"), "stat -c '%a' \"$0\"; basename \"$0\"; stat -c '%a' \"$(dirname \"$0\")\"",
               std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const std::string out = (*r)["stdout"];
  EXPECT_TRUE(out.starts_with("600\nqav_")) << out;
  EXPECT_TRUE(out.ends_with(".js\n700")) << out;  // unknown languages get "js"
  EXPECT_TRUE(temp_empty());
}

TEST_F(ScriptRuns, ToolVirtualEnvironmentRunsPythonScripts) {
  // A stand-in venv interpreter that shows what it was started with.
  const fs::path venv = data.path() / "toolhomes/pyvenv";
  fs::create_directories(venv / "bin");
  ASSERT_TRUE(util::write_file(venv / "bin/python",
                               "#!/bin/sh\nprintf '{\"venv\":\"%s\",\"path0\":\"%s\",\"arg\":\"%s\"}' \"$VIRTUAL_ENV\" "
                               "\"${PATH%%:*}\" \"$1\"\n"));
  ::chmod((venv / "bin/python").c_str(), 0755);
  auto r = run(rt("python3", "/nonexistent/python3", "py", ""), "print(1)");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["venv"], venv.string());
  EXPECT_EQ((*r)["path0"], (venv / "bin").string());
  EXPECT_TRUE((*r)["arg"].get<std::string>().ends_with(".py"));
}

TEST_F(ScriptRuns, ExecModeSplitsTheCodeIntoWordsAfterTheRunArguments) {
  Runtime r = rt("pf", "/usr/bin/printf", "sh", "exec");
  r.run_args = {"%s|"};
  auto out = run(r, "  a\tb\n c\u3000d  ");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (Json{{"stdout", "a|b|c|d|"}}));
}

TEST_F(ScriptRuns, DenoGetsItsRunWordsAndTypeScriptItsModuleFolder) {
  Runtime deno = rt("deno", "/bin/echo", "ts");
  deno.run_args = {"X"};
  auto r = run(deno, "ignored");
  ASSERT_TRUE(r) << r.error();
  const std::string out = (*r)["stdout"];
  EXPECT_TRUE(out.starts_with("run --allow-all X " + tmp.path().string() + "/qav_")) << out;
  EXPECT_TRUE(out.ends_with(".ts")) << out;

  auto np = run(rt("tsx", "/bin/sh", "ts"), "printf %s \"$NODE_PATH\"");
  ASSERT_TRUE(np) << np.error();
  EXPECT_EQ((*np)["stdout"], (data.path() / "toolhomes/node_modules").string());
}

TEST_F(ScriptRuns, CProgramIsCompiledAndRun) {
  const std::string gcc = qav_test::find_program("gcc");
  if (gcc.empty()) GTEST_SKIP() << "gcc is not installed";
  auto r = run(rt("gcc", gcc, "c", "compile"),
               "#include <stdio.h>\nint main(void){int c,n=0;while((c=getchar())!=EOF)n++;printf(\"{\\\"read\\\":%d}\\n\",n);return 0;}\n",
               Json{{"k", "v"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"read", 9}}));  // {"k":"v"} with no newline
  EXPECT_TRUE(temp_empty());
}

TEST_F(ScriptRuns, CppProgramIsCompiledAndRun) {
  const std::string gxx = qav_test::find_program("g++");
  if (gxx.empty()) GTEST_SKIP() << "g++ is not installed";
  auto r = run(rt("g++", gxx, "cpp", "compile"), "#include <iostream>\nint main(){ std::cout << \"[1,2]\"; }\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::array({1, 2}));
}

TEST_F(ScriptRuns, RustProgramIsCompiledAndRunWhenThereIsACompiler) {
  const std::string rustc = qav_test::find_program("rustc");
  if (rustc.empty()) GTEST_SKIP() << "rustc is not installed";
  auto r = run(rt("rustc", rustc, "rs", "compile"), "fn main() { println!(\"7\"); }\n", std::nullopt, 120s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(temp_empty());
}

TEST_F(ScriptRuns, CompileErrorsAndUnsupportedLanguages) {
  const std::string gcc = qav_test::find_program("gcc");
  if (gcc.empty()) GTEST_SKIP() << "gcc is not installed";
  // Many errors: the compiler's output is longer than the cap.
  std::string bad;
  for (int i = 0; i < 200; ++i) bad += fmt::format("int a{0} = missing_{0};\n", i);
  auto r = run(rt("gcc", gcc, "c", "compile"), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Compilation failed:\n")) << r.error();
  EXPECT_NE(r.error().find("error"), std::string::npos);
  EXPECT_LE(r.error().size(), std::string("Compilation failed:\n").size() + 4000 + std::string("…").size());
  EXPECT_TRUE(r.error().ends_with("…"));
  EXPECT_TRUE(temp_empty());

  for (const char* lang : {"cs", "kt"}) {
    auto no = run(rt("x", gcc, lang, "compile"), "x");
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error(), fmt::format("Compiled language not supported yet: {}", lang));
    EXPECT_TRUE(temp_empty());
  }

  auto missing = run(rt("x", "/nonexistent/cc", "c", "compile"), "int main(){}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "compiler: Failed to start runtime: No such file or directory");
}

TEST_F(ScriptRuns, EndlessScriptIsKilledAtItsLimitWithItsWholeGroup) {
  const auto pidfile = data.path() / "pid";
  const auto t0 = Clock::now();
  auto r = run(rt("sh", "/bin/sh", "sh"), "echo $$ > '" + pidfile.string() + "'; sleep 60 & while :; do :; done",
               std::nullopt, 1s);
  EXPECT_LT(Clock::now() - t0, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Execution timed out (1s), process killed");
  auto pid = util::read_file(pidfile);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(testsupport::group_gone(std::stoi(*pid)));
  EXPECT_TRUE(temp_empty());
}

// A child that starts a session of its own is no longer in the run's group; it still ends with
// the run, whether the run times out or exits by itself.
TEST_F(ScriptRuns, ChildrenThatLeftTheSessionEndWithTheRun) {
  if (qav_test::find_program("setsid").empty()) GTEST_SKIP() << "setsid is not installed";
  struct Case {
    std::string tail;
    std::chrono::seconds limit;
    bool timed_out;
  };
  for (const Case& c : {Case{"while :; do sleep 1; done", 1s, true}, Case{"exit 0", 30s, false}}) {
    SCOPED_TRACE(c.tail);
    const auto pidfile = data.path() / "pid";
    fs::remove(pidfile);
    auto r = run(rt("sh", "/bin/sh", "sh"),
                 "setsid sleep 60 >/dev/null 2>&1 </dev/null & echo $! > '" + pidfile.string() + "'; " + c.tail,
                 std::nullopt, c.limit);
    EXPECT_EQ(!r, c.timed_out);
    auto pid = util::read_file(pidfile);
    ASSERT_TRUE(pid);
    const pid_t left = std::stoi(*pid);
    const auto until = Clock::now() + 10s;
    while (testsupport::process_alive(left) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(testsupport::process_alive(left)) << left;
  }
}

TEST_F(ScriptRuns, OutputOverTheCapAbortsTheRun) {
  for (const char* code : {"head -c 9000000 /dev/zero", "head -c 9000000 /dev/zero >&2; exit 0",
                           "head -c 9000000 /dev/zero; sleep 60"}) {
    auto r = run(rt("sh", "/bin/sh", "sh"), code, std::nullopt, 60s);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error(), "Execution aborted: output exceeded 8MB cap, process killed") << code;
  }
  // Exactly 8 MiB is still allowed.
  auto fits = run(rt("sh", "/bin/sh", "sh"), "head -c 8388608 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ((*fits)["stdout"].get<std::string>().size(), 8000u + std::string("…").size());
}

TEST(ScriptResult, FinalizeTable) {
  auto out = [](std::string o, std::string e, int raw) {
    return Result<script_runtime::RunOutput>(script_runtime::RunOutput{std::move(o), std::move(e), proc::ExitStatus(raw)});
  };
  const int exit2 = 2 << 8;
  const int killed = SIGKILL;
  std::string long_json = "[" + std::string(9000, ' ') + "1]";
  std::string long_err(5000, 'e');
  struct Case {
    Result<script_runtime::RunOutput> in;
    Result<Json> want;
  };
  const Case cases[] = {
      {out("42\n", "", 0), Json(42)},
      {out("  hello \n", "noise", 0), Json{{"stdout", "hello"}}},
      {out("", "", 0), Json{{"stdout", ""}}},
      {out("\"\xff\"", "", 0), Json("\uFFFD")},
      {out(long_json, "", 0), Json{{"stdout", "[" + std::string(7999, ' ') + "…"}}},
      {out("out", "line\n", exit2), fail("Execution failed (exit code Some(2)): line")},
      {out("only out\n", " ", exit2), fail("Execution failed (exit code Some(2)): only out")},
      {out("", "", killed), fail("Execution failed (exit code None): ")},
      {out("", long_err, 1 << 8), fail("Execution failed (exit code Some(1)): " + std::string(4000, 'e') + "…")},
      {fail("Execution timed out (3s), process killed"), fail("Execution timed out (3s), process killed")},
  };
  for (const auto& c : cases) {
    auto got = script_runtime::finalize(c.in);
    EXPECT_EQ(got, c.want) << (got ? got->dump() : got.error());
  }
}

TEST(ScriptResult, WritePrivateRefusesExistingFilesAndLinks) {
  qav_test::TempDir dir;
  const auto file = dir.path() / "f";
  ASSERT_TRUE(script_runtime::write_private(file, "abc"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(util::read_file(file), "abc");
  EXPECT_FALSE(script_runtime::write_private(file, "x"));
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_FALSE(script_runtime::write_private(dir.path() / "link", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(ScriptRuntimeLookup, RegisteredPausedAndPythonFallbackThroughTheDispatcher) {
  qav_test::TempDir data;
  auto ctx = state::Ctx::load_from(data.path());
  Runtime echo = rt("shy", "/bin/sh", "py");
  Runtime paused = rt("off", "/bin/sh", "sh");
  paused.enabled = false;
  paused.name = "Paused Shell";
  ctx->runtimes.set({paused, echo});

  auto missing = script_runtime::run(*ctx, "nope", "echo 1", Json::object(), 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Runtime `nope` is not registered; refresh the runtime detection on the Tools page first");
  auto off = script_runtime::run(*ctx, "off", "echo 1", Json::object(), 5s);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Interpreter `Paused Shell` is paused; enable it on the Tools page first");
  // "py" falls back to the first runtime of that language; sh runs the .py file here.
  auto py = script_runtime::run(*ctx, "py", "echo 5", Json::object(), 5s);
  ASSERT_TRUE(py) << py.error();
  EXPECT_EQ(*py, 5);

  // Interpreter tools reach the runner through the dispatcher once it is installed.
  script_runtime::install_interpreter_runner(*ctx);
  ctx->tools.lock()->push_back(registry::ToolDef{"tool-t", "t", "", Json::object(),
                                                 registry::kind::Interpreter{"shy", "cat"}, "test", "t", true});
  auto via = registry::invoke(*ctx, "tool-t", Json{{"a", 1}}, "ai-self");
  ASSERT_TRUE(via) << via.error();
  EXPECT_EQ(*via, (Json{{"a", 1}}));
}
