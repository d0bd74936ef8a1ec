#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/oneshot.hpp"
#include "ai/records.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "fakes/fake_server.hpp"
#include "mcp/server_store.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "registry/text.hpp"
#include "registry/tool_store.hpp"
#include "script/script.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "state/toolstat.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

using util::json::Json;
using registry::ToolDef;
namespace kind = registry::kind;

namespace {

using Stats = std::unordered_map<std::string, state::toolstats::ToolStat>;

// A context in its own data directory, with helpers to add tools and read what the calls left.
struct Dispatch : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  ToolDef add(std::string name, registry::ToolKind k, bool enabled = true) {
    ToolDef t{"tool-" + name, name, "", Json::object(), std::move(k), "test", "t", enabled};
    ctx->tools.lock()->push_back(t);
    return t;
  }
  std::vector<audit::AuditEntry> audit() {
    ctx->flush_deferred();
    return state::peek_json<std::vector<audit::AuditEntry>>(dir.path() / "audit.json").value_or(std::vector<audit::AuditEntry>{});
  }
  Stats stats() {
    ctx->flush_deferred();
    return state::peek_json<Stats>(dir.path() / "tool_stats.json").value_or(Stats{});
  }
  Result<Json> call(std::string_view id, Json params, std::string_view by = "ai-self") {
    return registry::invoke(*ctx, id, std::move(params), by);
  }
};

}  // namespace

TEST_F(Dispatch, ScriptToolRunsWithRelaxedParamsAndIsRecorded) {
  auto t = add("calc", kind::Script{"params.x.a + params.n"});
  auto r = call(t.id, Json{{"x", " {\"a\": 40}"}, {"n", 2}, {"api_key", "sk-live-123"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 42);

  auto bad = call(t.id, Json{{"x", "{not json"}, {"n", 2}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("脚本执行失败: ")) << bad.error();

  auto s = stats();
  ASSERT_TRUE(s.contains(t.id));
  EXPECT_EQ(s[t.id].total, 2u);
  EXPECT_EQ(s[t.id].ok, 1u);
  EXPECT_EQ(s[t.id].fail, 1u);
  EXPECT_EQ(s[t.id].last_err, bad.error());
  EXPECT_EQ(s[t.id].recent, (std::vector<bool>{true, false}));

  auto a = audit();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].actor, "ai-self");
  EXPECT_EQ(a[0].action, "tool.invoke");
  EXPECT_EQ(a[0].target, "calc");
  EXPECT_TRUE(a[0].ok);
  // The relaxed form, with the secret masked.
  EXPECT_EQ(a[0].detail, (Json{{"params", {{"x", {{"a", 40}}}, {"n", 2}, {"api_key", "***"}}}, {"tool_id", t.id}}));
  EXPECT_FALSE(a[1].ok);
  EXPECT_EQ(a[1].detail["params"]["x"], "{not json");
}

TEST_F(Dispatch, FailuresBeforeTheRunLeaveNoTrace) {
  add("calc", kind::Script{"1"});
  add("sleepy", kind::Script{"1"}, false);
  add("hook", kind::Remote{"http://127.0.0.1:1/x"});
  struct Case {
    std::string id;
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {"calc", Json::object(), "Tool `calc` does not exist"},  // names are not searched
      {"TOOL-calc", Json::object(), "Tool `TOOL-calc` does not exist"},
      {"tool-sleepy", Json::object(), "Tool `sleepy` is paused; enable it on the Tools page first"},
      {"tool-calc", Json{{std::string(ai::kInvalidArgsKey), "{\"a\": "}},
       "The arguments of the call to `calc` were not valid JSON, so the tool was not run; call it again with its "
       "arguments as one JSON object. Received: {\"a\": "},
  };
  for (const auto& c : cases) {
    auto r = call(c.id, c.params);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  ai::NativeToolCall native{"c1", "hook", Json::object(), std::string("{oops")};
  auto r = registry::invoke(*ctx, "tool-hook", native, "ai-self");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The arguments of the call to `hook` were not valid JSON")) << r.error();
  EXPECT_TRUE(r.error().ends_with("Received: {oops")) << r.error();

  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(stats().empty());
}

TEST_F(Dispatch, RemoteToolPostsSortedBodyAndReadsTheAnswer) {
  fakes::FakeServer server;
  server.on("POST", "/ok", [](net::ServerRequest& req) {
    return net::ServerResponse::json(Json{{"echo", nlohmann::json::parse(req.body)["params"]}});
  });
  server.on("POST", "/missing", [](net::ServerRequest&) { return net::ServerResponse::json(Json{{"error", "nope"}}, 404); });
  server.on("POST", "/broken", [](net::ServerRequest&) { return net::ServerResponse::text("<h1>down</h1>", 500); });
  server.on("POST", "/plain", [](net::ServerRequest&) { return net::ServerResponse::text("not json"); });
  server.on("POST", "/399", [](net::ServerRequest&) { return net::ServerResponse::json(Json{{"odd", true}}, 399); });
  server.start();
  auto ok = add("ok", kind::Remote{server.base_url() + "/ok"});
  add("missing", kind::Remote{server.base_url() + "/missing"});
  add("broken", kind::Remote{server.base_url() + "/broken"});
  add("plain", kind::Remote{server.base_url() + "/plain"});
  add("odd", kind::Remote{server.base_url() + "/399"});

  // Remote tools get string arguments as they are.
  auto r = call(ok.id, Json{{"q", "{\"a\":1}"}, {"token", "t-1"}}, "local-user");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"echo", {{"q", "{\"a\":1}"}, {"token", "t-1"}}}}));
  auto req = server.requests_to("/ok").at(0);
  EXPECT_EQ(req.body, R"({"invoked_by":"local-user","params":{"q":"{\"a\":1}","token":"t-1"},"tool":"ok","tool_id":"tool-ok"})");
  EXPECT_EQ(req.header("content-type"), "application/json");

  struct Case {
    std::string id;
    Result<Json> expected;
  };
  const Case cases[] = {
      {"tool-missing", fail(R"(Callback returned HTTP 404: {"error":"nope"})")},
      {"tool-broken", fail("Callback returned HTTP 500: null")},
      {"tool-plain", Json(nullptr)},
      {"tool-odd", Json{{"odd", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.id, Json::object()), c.expected) << c.id;

  auto s = stats();
  EXPECT_EQ(s["tool-missing"].last_err, R"(Callback returned HTTP 404: {"error":"nope"})");
  EXPECT_EQ(s["tool-plain"].ok, 1u);
  auto a = audit();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].actor, "local-user");
  EXPECT_EQ(a[0].detail["params"]["token"], "***");
  EXPECT_FALSE(a[1].ok);
  EXPECT_TRUE(a[4].ok);
}

TEST_F(Dispatch, RemoteCallbackThatIsNotReachedOrNotHttpLeavesNoTrace) {
  add("refused", kind::Remote{"http://127.0.0.1:1/x"});
  add("file", kind::Remote{"file:///etc/passwd"});
  auto r = call("tool-refused", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Callback failed: error sending request for url (http://127.0.0.1:1/x)")) << r.error();
  auto f = call("tool-file", Json::object());
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().starts_with("Callback failed: builder error for url (")) << f.error();
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(stats().empty());
}

TEST_F(Dispatch, AbandonedRemoteCallReturnsAtOnceAndRecordsNothing) {
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  fakes::FakeServer server;
  server.on("POST", "/slow", [&](net::ServerRequest&) {
    arrived.set_value();
    released.wait();
    return net::ServerResponse::json(Json{{"late", true}});
  });
  server.start();
  add("slow", kind::Remote{server.base_url() + "/slow"});
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return registry::invoke(*ctx, "tool-slow", Json::object(), "ai-self", std::nullopt, stop.get_token());
  });
  arrived.get_future().wait();
  stop.request_stop();
  auto r = result.get();
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), registry::kCallCancelled);
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(stats().empty());
}

TEST_F(Dispatch, BuiltinToolsGoThroughTheHandlerTable) {
  add("echo", kind::Builtin{"send_file"});
  add("nobody", kind::Builtin{"nobody"});
  registry::set_builtin_handler(*ctx, "send_file", [](state::Ctx&, const Json& p, const std::string& by,
                                                 const std::optional<std::string>& session, std::stop_token) -> Result<Json> {
    if (p.contains("fail")) return fail("handler says no");
    return Json{{"params", p}, {"by", by}, {"session", session ? Json(*session) : Json(nullptr)}};
  });
  // Built-in tools get string arguments as they are.
  auto r = registry::invoke(*ctx, "tool-echo", Json{{"s", "[1]"}}, "mcp-client", "sess-1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"params", {{"s", "[1]"}}}, {"by", "mcp-client"}, {"session", "sess-1"}}));
  EXPECT_EQ(call("tool-echo", Json{{"fail", 1}}), Result<Json>(fail("handler says no")));
  EXPECT_EQ(call("tool-nobody", Json::object()), Result<Json>(fail("Unknown builtin handler `nobody`")));

  auto s = stats();
  EXPECT_EQ(s["tool-echo"].total, 2u);
  EXPECT_EQ(s["tool-nobody"].last_err, "Unknown builtin handler `nobody`");
  EXPECT_EQ(audit().size(), 3u);
}

TEST_F(Dispatch, InterpreterToolsUseTheInstalledRunnerWithTheConfiguredLimit) {
  add("py", kind::Interpreter{"python3", "print(1)"});
  auto missing = call("tool-py", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Interpreter tools are not available in this build yet");
  EXPECT_TRUE(audit().empty());

  std::vector<uint32_t> limits;
  std::mutex mu;
  registry::set_interpreter_runner(*ctx, [&](state::Ctx&, const std::string& runtime, const std::string& code,
                                             const Json& params, uint32_t limit, std::stop_token) -> Result<Json> {
    std::lock_guard lock(mu);
    limits.push_back(limit);
    if (params.contains("throw")) throw std::runtime_error("runner crashed");
    return Json{{"runtime", runtime}, {"code", code}, {"params", params}};
  });
  for (uint32_t configured : {0u, 1u, 120u, 1000u}) {
    ctx->config.lock()->tool_timeout_secs = configured;
    auto r = call("tool-py", Json{{"v", "[1, 2]"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["params"], (Json{{"v", {1, 2}}}));
    EXPECT_EQ((*r)["runtime"], "python3");
  }
  EXPECT_EQ(limits, (std::vector<uint32_t>{1, 1, 120, 600}));
  EXPECT_EQ(stats()["tool-py"].total, 4u);

  auto crashed = call("tool-py", Json{{"throw", true}});
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "Script task failed: runner crashed");
  EXPECT_EQ(stats()["tool-py"].total, 4u);  // a failed task is not recorded
}

TEST_F(Dispatch, McpToolsCallTheirServerWhenItIsConnectedAndEnabled) {
  // A loopback MCP endpoint that answers "tools/call" from the arguments it receives.
  fakes::FakeServer server;
  server.on("POST", "/mcp", [](net::ServerRequest& req) {
    auto body = nlohmann::json::parse(req.body);
    const auto& p = body["params"];
    if (p["arguments"].contains("err"))
      return net::ServerResponse::json(
          Json{{"id", Json::parse(req.body)["id"]}, {"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "bad query"}}}}}}});
    const std::string text = std::string(req.header("mcp-session-id")) + "/" + p["name"].get<std::string>() + "/" +
                             p["arguments"]["q"].get<std::string>();
    return net::ServerResponse::json(Json{{"id", Json::parse(req.body)["id"]}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
  });
  server.start();
  mcp::McpServer srv;
  srv.id = "mcp-1";
  srv.name = "Docs";
  srv.url = server.base_url() + "/mcp";
  srv.session = "s-1";
  ctx->mcp_servers.lock()->push_back(srv);
  srv.id = "mcp-2";
  srv.name = "Paused";
  srv.enabled = false;
  ctx->mcp_servers.lock()->push_back(srv);
  add("search", kind::Mcp{"mcp-1", "find"});
  add("gone", kind::Mcp{"mcp-9", "x"});
  add("paused", kind::Mcp{"mcp-2", "x"});

  EXPECT_EQ(call("tool-gone", Json::object()), Result<Json>(fail("MCP server `mcp-9` is not connected")));
  EXPECT_EQ(call("tool-paused", Json::object()),
            Result<Json>(fail("MCP server `Paused` is paused; enable it on the Tools page first")));
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(server.request_count(), 0u);

  // Arguments go out as received (no relaxation), under the server's own tool name and session.
  auto r = call("tool-search", Json{{"q", "{\"not\":\"relaxed\"}"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "s-1/find/{\"not\":\"relaxed\"}");
  EXPECT_EQ(call("tool-search", Json{{"err", 1}}), Result<Json>(fail("bad query")));
  auto s = stats();
  EXPECT_EQ(s["tool-search"].ok, 1u);
  EXPECT_EQ(s["tool-search"].fail, 1u);
  EXPECT_EQ(audit().size(), 2u);

  // A server that cannot be reached is a recorded failure with the client's text.
  ctx->mcp_servers.lock()->at(0).url = "http://127.0.0.1:1/mcp";
  auto down = call("tool-search", Json{{"q", "x"}});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("请求 http://127.0.0.1:1/mcp 失败: ")) << down.error();
  EXPECT_EQ(stats()["tool-search"].fail, 2u);
}

TEST(McpOutcome, JoinsTextElements) {
  const Json a = {{"type", "text"}, {"text", "a"}};
  const Json b = {{"type", "text"}, {"text", "b"}};
  const Json empty = {{"type", "text"}, {"text", ""}};
  const Json image = {{"type", "image"}, {"data", "..."}};
  struct Case {
    Json result;
    Result<Json> expected;
  };
  auto with = [](Json content, Json is_error = nullptr) {
    Json r = {{"content", std::move(content)}};
    if (!is_error.is_null()) r["isError"] = is_error;
    return r;
  };
  const Case cases[] = {
      {with({a, image, b}), Json{{"raw", with({a, image, b})}, {"text", "a\nb"}}},
      {with({empty, a}), Json{{"raw", with({empty, a})}, {"text", "a"}}},
      {with({a, empty}), Json{{"raw", with({a, empty})}, {"text", "a\n"}}},
      {with({image}), with({image})},
      {Json{{"content", "text"}}, Json{{"content", "text"}}},
      {with({image}, true), fail("MCP tool returned an error")},
      {with({a, b}, true), fail("a\nb")},
      {with({a}, "true"), Json{{"raw", with({a}, "true")}, {"text", "a"}}},
      {with({Json{{"type", "text"}, {"text", 5}}}), with({Json{{"type", "text"}, {"text", 5}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::mcp_outcome(c.result), c.expected) << c.result.dump();
}

TEST_F(Dispatch, StatisticsKeepAShortErrorAndAreKeyedById) {
  // 300 bytes of a three-byte character: the caller gets it all, the statistics 200 bytes and "…".
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "错";
  add("a", kind::Script{"error(params.m, 0)"});
  ctx->tools.lock()->push_back(ToolDef{"tool-b", "a", "", Json::object(), kind::Script{"1"}, "t", "t", true});
  auto r = call("tool-a", Json{{"m", long_text}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "脚本执行失败: " + long_text);
  ASSERT_TRUE(call("tool-b", Json::object()));
  auto s = stats();
  EXPECT_EQ(s["tool-a"].last_err, registry::safe_trunc(r.error(), 200));
  EXPECT_EQ(s["tool-a"].fail, 1u);
  EXPECT_EQ(s["tool-b"].ok, 1u);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An interpreter runner whose code says what to do: "hold:<ms>" runs that long (ended early by a
// stop), "wait" runs until it is stopped. It notes which codes started and which saw a stop.
// Shared with the runs it starts, so that a run still ending on a pool thread after the test's
// last look never touches a runner that is gone.
struct FakeRunner : std::enable_shared_from_this<FakeRunner> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::vector<std::string> stopped;

  registry::InterpreterRunner fn() {
    return [self = shared_from_this()](state::Ctx&, const std::string&, const std::string& code, const Json&,
                                       uint32_t, std::stop_token st) -> Result<Json> {
      {
        std::lock_guard lock(self->mu);
        self->started.push_back(code);
      }
      self->cv.notify_all();
      if (code.starts_with("hold:")) util::sleep_for(st, std::chrono::milliseconds(std::stoi(code.substr(5))));
      else util::sleep_for(st, 600s);
      if (st.stop_requested()) {
        std::lock_guard lock(self->mu);
        self->stopped.push_back(code);
      }
      self->cv.notify_all();
      return Json(code);
    };
  }
  bool wait_started(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  }
  bool has(const std::vector<std::string>& list, const std::string& code) {
    std::lock_guard lock(mu);
    return std::ranges::find(list, code) != list.end();
  }
};

}  // namespace

TEST_F(Dispatch, QueuedRunsCountTheirLimitFromTheirStartAndGivenUpRunsNeverStart) {
  // Two threads only, so that two long runs fill the pool.
  ctx->backends.set_blocking_pool(std::make_shared<util::Pool>(2, "tools"));
  ctx->config.lock()->tool_timeout_secs = 10;  // each run may take 10 + 5 s from its start
  auto runner_ptr = std::make_shared<FakeRunner>();
  FakeRunner& runner = *runner_ptr;
  registry::set_interpreter_runner(*ctx, runner.fn());
  for (std::string code : {"hold:10000", "hold:10001", "hold:7000", "hold:10"})
    add(code.substr(5), kind::Interpreter{"any", code});

  auto call_async = [&](std::string id, std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, id, stop] {
      return registry::invoke(*ctx, id, Json::object(), "ai-self", std::nullopt, stop);
    });
  };
  auto a = call_async("tool-10000");
  auto b = call_async("tool-10001");
  ASSERT_TRUE(runner.wait_started(2));
  // Queued behind them for about ten seconds, then running for seven: more than its fifteen
  // seconds counted from the queueing, well within them counted from its start.
  auto queued = call_async("tool-7000");
  std::stop_source give_up;
  auto abandoned = call_async("tool-10", give_up.get_token());
  std::this_thread::sleep_for(300ms);
  give_up.request_stop();
  EXPECT_EQ(abandoned.wait_for(5s), std::future_status::ready);  // not when a thread comes free
  EXPECT_EQ(abandoned.get(), Result<Json>(fail(std::string(registry::kCallCancelled))));

  EXPECT_EQ(a.get(), Result<Json>("hold:10000"));
  EXPECT_EQ(b.get(), Result<Json>("hold:10001"));
  EXPECT_EQ(queued.get(), Result<Json>("hold:7000"));
  // The pool has worked through its queue: the call given up while queued never ran.
  EXPECT_EQ(ctx->backends.blocking_pool()->submit([] { return 1; }).get(), 1);
  EXPECT_FALSE(runner.has(runner.started, "hold:10"));
  EXPECT_EQ(stats()["tool-7000"].ok, 1u);
  EXPECT_FALSE(stats().contains("tool-10"));
}

TEST_F(Dispatch, RunThatOutlivesItsWaitIsStoppedAndFreesItsThread) {
  ctx->backends.set_blocking_pool(std::make_shared<util::Pool>(1, "tools"));
  ctx->config.lock()->tool_timeout_secs = 1;
  auto runner_ptr = std::make_shared<FakeRunner>();
  FakeRunner& runner = *runner_ptr;
  registry::set_interpreter_runner(*ctx, runner.fn());
  add("stuck", kind::Interpreter{"any", "wait"});
  add("quick", kind::Interpreter{"any", "hold:10"});

  const auto t0 = Clock::now();
  auto r = call("tool-stuck", Json::object());
  EXPECT_GE(Clock::now() - t0, 6s);
  EXPECT_EQ(r, Result<Json>(fail("Script execution timed out (1s)")));
  EXPECT_EQ(stats()["tool-stuck"].fail, 1u);
  // The one thread is free again: the next run starts and ends at once.
  const auto t1 = Clock::now();
  EXPECT_EQ(call("tool-quick", Json::object()), Result<Json>("hold:10"));
  EXPECT_LT(Clock::now() - t1, 5s);
  EXPECT_TRUE(runner.has(runner.stopped, "wait"));
}

TEST_F(Dispatch, ScriptsThatNeverYieldCannotWearOutThePool) {
  // As many threads as hostile calls; each run is killed a short budget after its start.
  ctx->backends.set_blocking_pool(std::make_shared<util::Pool>(16, "tools"));
  // The kill comes budget + grace after the start, which includes starting the script process:
  // the sanitizer build of this program takes seconds to start on a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto grace = 8000ms;
#else
  constexpr auto grace = 1000ms;
#endif
  registry::set_script_runner(*ctx, [grace](const std::string& code, const Json& params, std::stop_token st) {
    return script::run_isolated(code, params, {.budget = 1000ms, .kill_grace = grace}, st);
  });
  const std::string hostile[] = {
      "xpcall(error, function() while true do end end)",
      "setmetatable({}, {__gc = function() while true do end end}) return 1",
      "return string.find(string.rep('a', 60), string.rep('.-', 14) .. 'b')",
  };
  for (size_t i = 0; i < std::size(hostile); ++i) add("h" + std::to_string(i), kind::Script{hostile[i]});
  add("sum", kind::Script{"1+1"});

  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return registry::invoke(*ctx, "tool-h" + std::to_string(i % 3), Json::object(), "ai-self");
    }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("脚本执行失败: ")) << r.error();
  }
  const auto t0 = Clock::now();
  EXPECT_EQ(call("tool-sum", Json::object()), Result<Json>(2));
  EXPECT_LT(Clock::now() - t0, 9s + grace);
}

TEST(AuditParams, MasksValuesNamedLikeSecrets) {
  const Json in = {{"api_key", "sk-1"},
                   {"X-Api-Key", "k"},
                   {"access_token", 12345},
                   {"Password", "p"},
                   {"client_secret", {{"a", 1}}},
                   {"key", ""},
                   {"token", nullptr},
                   {"keyword", "cats"},
                   {"max_tokens", 100},
                   {"nested", {{"list", {{{"auth_token", "t"}, {"path", "/tmp"}}}}}}};
  const Json out = {{"api_key", "***"},
                    {"X-Api-Key", "***"},
                    {"access_token", "***"},
                    {"Password", "***"},
                    {"client_secret", "***"},
                    {"key", ""},
                    {"token", nullptr},
                    {"keyword", "cats"},
                    {"max_tokens", 100},
                    {"nested", {{"list", {{{"auth_token", "***"}, {"path", "/tmp"}}}}}}};
  EXPECT_EQ(registry::audit_params(in), out);
  EXPECT_EQ(registry::audit_params(Json("plain")), "plain");
}
