#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_server.hpp"
#include "script/script.hpp"
#include "support/regex.hpp"

using util::json::Json;

namespace {

std::string nested(int depth, std::string_view inner = "1") {
  return std::string(static_cast<size_t>(depth), '(') + std::string(inner) + std::string(static_cast<size_t>(depth), ')');
}

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(Script, ValuesComeBackAsJson) {
  const Json params = {{"x", {{"a", {1, 2.5, "s", true}}}},
                       {"empty_list", Json::array()},
                       {"empty_map", Json::object()},
                       {"holes", {1, nullptr, 3}},
                       {"big", 18446744073709551615ull},
                       {"text", "中文"}};
  struct Case {
    std::string code;
    Json expected;
  };
  const Case cases[] = {
      {"params.x", params["x"]},
      {"params.x.a[2] * 2", 5.0},
      {"params", Json{{"x", params["x"]}, {"empty_list", Json::array()}, {"empty_map", Json::object()},
                      {"holes", {1, nullptr, 3}}, {"big", 18446744073709551615.0}, {"text", "中文"}}},
      {"local a = 1", nullptr},
      {"local t = {} t.k = #params.text return t", Json{{"k", 6}}},
      {"return {1, 2, {}}", Json::array({1, 2, Json::object()})},
      {"({[1] = 'a', [3] = 'c'})", Json{{"1", "a"}, {"3", "c"}}},
      {"{[1.5] = true}", Json{{"1.5", true}}},
      {"1 / 0", nullptr},
      {"params = {n = 1}; return params.n", 1},
      {"string.format('%d-%s', 7, 'x')", "7-x"},
      {"-- note\n2 + 2", 4},
  };
  for (const auto& c : cases) {
    auto r = script::run(c.code, params);
    ASSERT_TRUE(r) << c.code << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.code;
  }
  auto f = script::run("print", Json::object());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_string() && f->get<std::string>().starts_with("function: ")) << f->dump();
  auto cyc = script::run("local t = {} t.self = t return t", Json::object());
  ASSERT_TRUE(cyc);
  EXPECT_TRUE(cyc->get<std::string>().starts_with("table: ")) << cyc->dump();
}

TEST(Script, LimitsEndTheRun) {
  struct Case {
    std::string code;
    std::string part;
  };
  const Case cases[] = {
      {"while true do end", "too many operations (limit 500000)"},
      // Catching the limit's error does not help: the next instruction fails again.
      {"while true do pcall(function() while true do end end) end", "too many operations"},
      {"local co = coroutine.wrap(function() while true do end end) co()", "too many operations"},
      {"local n = 0 for i = 1, 10 do local co = coroutine.create(function() for j = 1, 100000 do n = n + 1 end end) "
       "coroutine.resume(co) end return n",
       "too many operations"},
      {"return string.rep('x', 1 << 30)", "not enough memory"},
      {"error('boom')", "script:1: boom"},
      {"error({})", "(error object is a table value)"},
      {"return 1 +", "script:1:"},
  };
  for (const auto& c : cases) {
    auto r = script::run(c.code, Json::object());
    ASSERT_FALSE(r) << c.code;
    EXPECT_TRUE(r.error().starts_with("脚本执行失败: ")) << r.error();
    EXPECT_TRUE(has(r.error(), c.part)) << c.code << " → " << r.error();
  }
  auto slow = script::run("while true do end", Json::object(), {.max_operations = UINT64_MAX, .budget = std::chrono::milliseconds(50)});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(has(slow.error(), "script time budget exhausted")) << slow.error();
}

TEST(Script, NestingIsCheckedBeforeTheCodeRuns) {
  // The loop in front would end in the operation limit if the code ever ran.
  const std::string loop = "while true do end\n";
  struct Case {
    std::string code;
    bool ok;
  };
  const Case cases[] = {
      {"return " + nested(64), true},
      {"return " + nested(65), false},
      {"local t = " + std::string(65, '{') + std::string(65, '}'), false},
      {"local f = function() return " + nested(65) + " end", false},
      // Function bodies count afresh; strings and comments are not code.
      {"local x = " + nested(40, "(function() return " + nested(40) + " end)()") + " return x", true},
      {"local s = '" + std::string(100, '(') + "' --[[ " + std::string(100, '{') + " ]] return #s", true},
      {"local s = [==[" + std::string(100, '[') + "]==] return #s", true},
  };
  for (const auto& c : cases) {
    auto r = script::run(c.ok ? c.code : loop + c.code, Json::object());
    EXPECT_EQ(r.has_value(), c.ok) << c.code.substr(0, 60) << (r ? "" : " → " + r.error());
    if (!c.ok && !r) {
      EXPECT_TRUE(has(r.error(), "nested deeper than 64 levels")) << r.error();
    }
  }
  std::string blocks;
  for (int i = 0; i < 65; ++i) blocks += "if true then ";
  for (int i = 0; i < 65; ++i) blocks += "end ";
  EXPECT_EQ(script::nesting_error(blocks, 64), "script:1: expressions nested deeper than 64 levels");
  EXPECT_EQ(script::nesting_error("if a then\nelseif b then\nelse\nend\nrepeat x() until y\n" + nested(64), 64), std::nullopt);
  EXPECT_EQ(script::nesting_error("x = 1\n\n" + nested(3), 2), "script:3: expressions nested deeper than 2 levels");
}

TEST(Script, SandboxKeepsFilesProcessesAndModulesOut) {
  auto r = script::run(R"(
    local absent = {}
    for _, name in ipairs({"io", "package", "require", "debug", "dofile", "loadfile"}) do
      if _G[name] ~= nil then absent[#absent + 1] = name end
    end
    for _, name in ipairs({"execute", "exit", "getenv", "remove", "rename", "tmpname", "setlocale"}) do
      if os[name] ~= nil then absent[#absent + 1] = "os." .. name end
    end
    local bin_ok = load(string.dump(function() return 1 end))
    return {present = absent, text_load = load("return 6 * 7")(), binary_load = bin_ok == nil,
            clock = type(os.time()), env = load("return x", "c", "t", {x = 5})()}
  )", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"present", Json::object()}, {"text_load", 42}, {"binary_load", true}, {"clock", "number"}, {"env", 5}}));
}

TEST(Script, RegisteredFunctions) {
  auto now = script::run("now()", Json::object());
  ASSERT_TRUE(now);
  EXPECT_TRUE(testsupport::full_match(now->get<std::string>(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) << *now;

  struct Case {
    std::string code;
    std::string expected;
  };
  const Case cases[] = {
      {"to_json({b = 1, a = 'x'})", R"({"a":"x","b":1})"},
      {"to_json(params.list)", "[]"},
      {"to_json(nil)", "null"},
      {"to_json({[true] = 1})", "ERROR: a table key of type boolean cannot be converted to JSON"},
  };
  for (const auto& c : cases) {
    auto r = script::run(c.code, Json{{"list", Json::array()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected) << c.code;
  }
  auto fn = script::run("to_json(print)", Json::object());
  EXPECT_EQ(*fn, "ERROR: a value of type function cannot be converted to JSON");
}

TEST(Script, HttpGetReturnsStatusAndBodyWhateverTheStatus) {
  fakes::FakeServer server;
  server.on("GET", "/missing", [](net::ServerRequest&) { return net::ServerResponse::text("no such page", 404); });
  server.on("GET", "/big", [](net::ServerRequest&) { return net::ServerResponse::text(std::string(5000, 'b')); });
  server.start();
  auto r = script::run("local a = http_get(params.base .. '/missing') return a", Json{{"base", server.base_url()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"status":404,"body":"no such page"})");

  auto big = script::run("http_get(params.url)", Json{{"url", server.base_url() + "/big"}});
  ASSERT_TRUE(big);
  auto parsed = Json::parse(big->get<std::string>());
  EXPECT_EQ(parsed["status"], 200);
  EXPECT_EQ(parsed["body"], std::string(4000, 'b') + "…");

  auto refused = script::run("http_get('http://127.0.0.1:1/')", Json::object());
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->get<std::string>().starts_with("ERROR: error sending request for url")) << *refused;
  auto scheme = script::run("http_get('file:///etc/passwd')", Json::object());
  EXPECT_TRUE(scheme->get<std::string>().starts_with("ERROR: builder error")) << *scheme;
}

TEST(Script, HttpAnswerCutsAtACharacterBoundary) {
  std::string body = std::string(3999, 'a') + "é" + "tail";
  EXPECT_EQ(script::http_answer(200, body), R"({"status":200,"body":")" + std::string(3999, 'a') + "…\"}");
  EXPECT_EQ(script::http_answer(500, "a\"b\n\xff"), R"({"status":500,"body":"a\"b\n�"})");
  EXPECT_EQ(script::http_answer(204, ""), R"({"status":204,"body":""})");
}

TEST(Script, ArgumentsThatDoNotConvert) {
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  auto r = script::run("1", Json{{"d", deep}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("参数转换失败: ")) << r.error();
}

namespace {

// Child processes of this test process still running the hidden script mode.
int script_children() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != me) continue;
    std::string args;
    try {  // a process that ends meanwhile fails the read (ESRCH)
      std::ifstream cmd(e.path() / "cmdline");
      args.assign(std::istreambuf_iterator<char>(cmd), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (args.find(script::kChildArg) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(ScriptIsolated, SameResultsAndTextsAsInProcess) {
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  struct Case {
    std::string code;
    Json params;
  };
  const Case cases[] = {
      {"params.x.a[2] * 2", Json{{"x", {{"a", {1, 2.5}}}}}},
      {"{n = 1, list = {1, 2}, text = '中文', empty = {}}", Json::object()},
      {"local a = 1", Json::object()},
      {"print('not part of the result') return 7", Json::object()},
      {"error('boom')", Json::object()},
      {"return 1 +", Json::object()},
      {"while true do end", Json::object()},
      {"return " + nested(65), Json::object()},
      {"1", Json{{"d", deep}}},
      {"print", Json::object()},
  };
  for (const auto& c : cases) {
    auto here = script::run(c.code, c.params);
    auto there = script::run_isolated(c.code, c.params);
    ASSERT_EQ(here.has_value(), there.has_value()) << c.code << ": " << (there ? there->dump() : there.error());
    if (!here) {
      EXPECT_EQ(here.error(), there.error()) << c.code;
    } else if (here->is_string() && here->get<std::string>().starts_with("function: ")) {
      EXPECT_TRUE(there->get<std::string>().starts_with("function: ")) << *there;
    } else {
      EXPECT_EQ(*here, *there) << c.code;
    }
  }
}

TEST(ScriptIsolated, RunsThatNeverYieldAreEndedAtTheirBudget) {
  const script::Limits limits{.budget = std::chrono::milliseconds(1000), .kill_grace = std::chrono::milliseconds(1000)};
  // Each of these keeps the engine from ever reaching its operation and time checks.
  const std::string cases[] = {
      "xpcall(error, function() while true do end end)",
      "setmetatable({}, {__gc = function() while true do end end}) return 1",
      "return string.find(string.rep('a', 60), string.rep('.-', 14) .. 'b')",
      "return string.gsub(string.rep('a', 60), string.rep('a-', 14) .. 'b', 'x')",
  };
  for (const auto& code : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = script::run_isolated(code, Json::object(), limits);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r) << code << " → " << r->dump();
    EXPECT_TRUE(r.error().starts_with("脚本执行失败: ")) << r.error();
    // Budget and grace are two seconds; the rest is a wide margin for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(12)) << code;
  }
  EXPECT_EQ(script_children(), 0);
  EXPECT_EQ(script::run_isolated("1+1", Json::object()), Result<Json>(2));
}

TEST(ScriptIsolated, StopEndsTheRunAtOnce) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = script::run_isolated("xpcall(error, function() while true do end end)", Json::object(), {}, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(r, Result<Json>(fail("脚本执行失败: script run cancelled")));
  EXPECT_EQ(script_children(), 0);
}

TEST(ScriptIsolated, ProgramThatCannotStartIsAnError) {
  const auto saved = script::child_program();
  script::set_child_program("/nonexistent/qav");
  auto r = script::run_isolated("1", Json::object());
  script::set_child_program(saved);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("脚本执行失败: cannot start the script process: ")) << r.error();
}

namespace {

long script_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

}  // namespace

TEST(ScriptIsolated, CodeOverTheCapIsRefusedBeforeItIsCopied) {
  const size_t cap = script::Limits{}.max_code;
  ASSERT_EQ(cap, size_t{1} << 20);
  const std::string refusal = "脚本执行失败: script code is larger than 1 MiB";
  EXPECT_EQ(script::code_too_long(cap), refusal);
  EXPECT_EQ(script::code_too_long(1000), "脚本执行失败: script code is larger than 1000 bytes");

  // Exactly at the cap: runs, in both places.
  std::string code = "return 7 --";
  code.resize(cap, 'x');
  EXPECT_EQ(script::run(code, Json::object()), Result<Json>(7));
  EXPECT_EQ(script::run_isolated(code, Json::object()), Result<Json>(7));
  code += 'x';
  EXPECT_EQ(script::run(code, Json::object()), Result<Json>(fail(refusal)));
  EXPECT_EQ(script::run_isolated(code, Json::object()), Result<Json>(fail(refusal)));

  // 50 MB of code: refused at once, the process's peak hardly above the code itself.
  std::string big = "return 1 --";
  big.resize(size_t{50} << 20, 'x');
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the present resident size
  }
  const long before = script_status_kib("VmRSS:");
  EXPECT_EQ(script::run_isolated(big, Json::object()), Result<Json>(fail(refusal)));
  const long peak = script_status_kib("VmHWM:");
  if (before > 0 && peak > 0) { EXPECT_LT(peak - before, 8 * 1024) << "KiB above the resident size before the run"; }
}
