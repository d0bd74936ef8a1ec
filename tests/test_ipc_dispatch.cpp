// The window's command dispatcher without a window: the command table, argument reading with its
// exact failure texts, the threads commands run on, and the bodies that are wired in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/table.hpp"
#include "registry/subagent_table.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

ipc::Payload ipc_payload(std::string_view text) { return ipc::Payload::json(*util::json::parse(text)); }

// The reading of one command's arguments: the failure text, or "" on success.
std::string ipc_extract_error(std::string_view name, std::string_view payload) {
  const auto* cmd = ipc::find_command(name);
  if (!cmd) return "unknown";
  auto r = ipc::extract(*cmd, ipc_payload(payload), true);
  return r ? std::string() : r.error();
}

ipc::Arg ipc_arg(std::string_view name, std::string_view payload, std::string_view key) {
  const auto* cmd = ipc::find_command(name);
  auto r = ipc::extract(*cmd, ipc_payload(payload), true);
  EXPECT_TRUE(r.has_value()) << name << " " << payload << ": " << (r ? "" : r.error());
  if (!r) return {};
  for (size_t i = 0; i < cmd->count; ++i)
    if (cmd->params()[i].key == key) return (*r)[i];
  ADD_FAILURE() << key << " not declared";
  return {};
}

}  // namespace

TEST(IpcTable, HasTheCommandsWithTheirModes) {
  auto all = ipc::commands();
  ASSERT_EQ(all.size(), 122u);
  std::set<std::string_view> names, async, waiting;
  for (const auto& c : all) {
    names.insert(c.name);
    if (c.mode == ipc::Mode::Async) async.insert(c.name);
    if (c.waits) waiting.insert(c.name);
    EXPECT_EQ(ipc::find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(names.size(), 122u);
  const std::set<std::string_view> expected_async = {
      "cancel_shell", "chat", "chat_interrupt", "chat_stream", "check_port", "check_updates", "compress_session",
      "context_metrics", "context_preview", "extract_file", "fetch_webpage", "get_lan_info", "get_remote_qr",
      "get_shell_detail", "get_tool_approval", "invoke_tool", "list_provider_models", "list_running_shells",
      "mcp_connect", "mcp_discover", "mcp_import", "mcp_list", "mcp_remove", "mcp_toggle", "register_tool",
      "run_script", "save_remote_config", "set_elevation", "set_tool_approval", "subagent_spawn",
      "test_connectivity", "tool_approve", "update_apply", "update_download"};
  EXPECT_EQ(async, expected_async);
  // Synchronous, but waiting on the user or on other programs: off the ordered queue.
  EXPECT_EQ(waiting, (std::set<std::string_view>{"add_runtime", "open_path", "refresh_runtimes", "save_file_as"}));
  // A few rows whose shape matters to their bodies.
  const auto* chat_stream = ipc::find_command("chat_stream");
  ASSERT_NE(chat_stream, nullptr);
  ASSERT_EQ(chat_stream->count, 6);
  EXPECT_EQ(chat_stream->params()[0].kind, ipc::Kind::Context);
  EXPECT_EQ(chat_stream->params()[1].kind, ipc::Kind::App);
  EXPECT_EQ(chat_stream->params()[4].key, "eventName");
  EXPECT_EQ(chat_stream->params()[5].kind, ipc::Kind::OptStrings);
  EXPECT_EQ(ipc::find_command("get_autostart")->params()[0].kind, ipc::Kind::App);
  EXPECT_EQ(ipc::find_command("check_updates")->count, 1);
  EXPECT_EQ(ipc::find_command("subagent_running")->count, 0);
  EXPECT_EQ(ipc::find_command("save_file_as")->answer, ipc::AnswerKind::StringOrNullOrError);
  EXPECT_EQ(ipc::find_command("set_behavior_settings")->count, 8);
}

TEST(IpcTable, MatchesNamesWholeAndExactly) {
  for (std::string_view name : {"chat", "regenerate_access_password", "qr_svg_url"})
    EXPECT_NE(ipc::find_command(name), nullptr) << name;
  for (std::string_view name : {"Chat", "chat ", " chat", "CHAT", "cha", "chat_", "chatx", "",
                                "regenerate_access_passwordx", "list-sessions", "listSessions"})
    EXPECT_EQ(ipc::find_command(name), nullptr) << name;
  EXPECT_EQ(ipc::find_command(std::string_view("chat\0", 5)), nullptr);
}

TEST(IpcArgs, ReadsEachKindWithItsFailureText) {
  struct Case {
    std::string_view name, payload, error;
  };
  const Case cases[] = {
      // Extra members are ignored; optional arguments may be absent or null.
      {"add_todo", R"({"content":"x","extra":[1,2],"goalid":"no"})", ""},
      {"add_todo", R"({"content":"x","goalId":null})", ""},
      {"add_todo", R"({"goalId":"g"})",
       "invalid args `content` for command `add_todo`: command add_todo missing required key content"},
      {"add_todo", R"({"content":"x","goalId":5})",
       "invalid args `goalId` for command `add_todo`: invalid type: integer `5`, expected a string"},
      // Counts: 0..4294967295 only, integers only.
      {"set_guard_limits", R"({"wordRepeatMax":0,"toolLoopMax":0})", ""},
      {"set_guard_limits", R"({"wordRepeatMax":4294967295,"toolLoopMax":1})", ""},
      {"set_guard_limits", R"({"wordRepeatMax":4294967296,"toolLoopMax":1})",
       "invalid args `wordRepeatMax` for command `set_guard_limits`: invalid value: integer `4294967296`, expected u32"},
      {"set_guard_limits", R"({"wordRepeatMax":1,"toolLoopMax":-1})",
       "invalid args `toolLoopMax` for command `set_guard_limits`: invalid value: integer `-1`, expected u32"},
      {"set_guard_limits", R"({"wordRepeatMax":1,"toolLoopMax":2.5})",
       "invalid args `toolLoopMax` for command `set_guard_limits`: invalid type: floating point `2.5`, expected u32"},
      {"set_guard_limits", R"({"wordRepeatMax":1,"toolLoopMax":"3"})",
       "invalid args `toolLoopMax` for command `set_guard_limits`: invalid type: string \"3\", expected u32"},
      // Ports: 0..65535.
      {"save_remote_config", R"({"remoteEnabled":true,"host":"0.0.0.0","port":65535})", ""},
      {"save_remote_config", R"({"remoteEnabled":true,"host":"0.0.0.0","port":70000})",
       "invalid args `port` for command `save_remote_config`: invalid value: integer `70000`, expected u16"},
      {"save_remote_config", R"({"remoteEnabled":"yes","host":"h","port":1})",
       "invalid args `remoteEnabled` for command `save_remote_config`: invalid type: string \"yes\", expected a boolean"},
      // Keys are case-sensitive.
      {"set_desktop_tools", R"({"screen":true,"mouse":true,"keyboard":true,"diagram":true,"viewImage":true})",
       "invalid args `viewimage` for command `set_desktop_tools`: command set_desktop_tools missing required key "
       "viewimage"},
      {"get_session", R"({"sessionID":"s"})",
       "invalid args `sessionId` for command `get_session`: command get_session missing required key sessionId"},
      {"get_session", R"({"sessionId":null})",
       "invalid args `sessionId` for command `get_session`: invalid type: null, expected a string"},
      // Lists of strings.
      {"delete_sessions", R"({"sessionIds":"abc"})",
       "invalid args `sessionIds` for command `delete_sessions`: invalid type: string \"abc\", expected a sequence"},
      {"delete_sessions", R"({"sessionIds":["a",1]})",
       "invalid args `sessionIds` for command `delete_sessions`: invalid type: integer `1`, expected a string"},
      {"delete_sessions", R"({"sessionIds":[]})", ""},
      // JSON values: null is a value, absence is not.
      {"invoke_tool", R"({"id":"t","params":null})", ""},
      {"invoke_tool", R"({"id":"t"})",
       "invalid args `params` for command `invoke_tool`: command invoke_tool missing required key params"},
      // The first parameter that fails ends the reading.
      {"tool_approve", R"({"id":"1"})",
       "invalid args `allow` for command `tool_approve`: command tool_approve missing required key allow"},
      {"update_provider", R"({})",
       "invalid args `id` for command `update_provider`: command update_provider missing required key id"},
      // Optional numbers.
      {"set_ai_params", R"({"reasoningEffort":"low"})", ""},
      {"set_ai_params", R"({"temperature":null,"reasoningEffort":"low"})", ""},
      {"set_ai_params", R"({"temperature":"hot","reasoningEffort":"low"})",
       "invalid args `temperature` for command `set_ai_params`: invalid type: string \"hot\", expected f64"},
      {"set_ai_params", R"({"temperature":0.5})",
       "invalid args `reasoningEffort` for command `set_ai_params`: command set_ai_params missing required key "
       "reasoningEffort"},
      {"set_behavior_settings", R"({"autoDrive":true,"toolApproval":"ask","moderationEnabled":false,
        "autoDelegate":null,"subagentMax":null})", ""},
      {"set_behavior_settings", R"({"autoDrive":true,"toolApproval":"ask","moderationEnabled":false,"subagentMax":-3})",
       "invalid args `subagentMax` for command `set_behavior_settings`: invalid value: integer `-3`, expected u32"},
      // A payload that is no object holds no member.
      {"get_session", R"(["sessionId"])",
       "invalid args `sessionId` for command `get_session`: command get_session missing required key sessionId"},
      {"list_sessions", R"(null)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc_extract_error(c.name, c.payload), c.error) << c.name << " " << c.payload;
}

TEST(IpcArgs, PassesValuesOnAsTheBodyTakesThem) {
  using OptS = std::optional<std::string>;
  EXPECT_EQ(std::get<OptS>(ipc_arg("add_todo", R"({"content":"x"})", "goalId")), std::nullopt);
  EXPECT_EQ(std::get<OptS>(ipc_arg("add_todo", R"({"content":"x","goalId":null})", "goalId")), std::nullopt);
  EXPECT_EQ(std::get<OptS>(ipc_arg("add_todo", R"({"content":"x","goalId":"g1"})", "goalId")), OptS("g1"));
  EXPECT_EQ(std::get<uint32_t>(ipc_arg("set_guard_limits", R"({"wordRepeatMax":0,"toolLoopMax":0})", "toolLoopMax")), 0u);
  EXPECT_EQ(std::get<ipc::Json>(ipc_arg("invoke_tool", R"({"id":"t","params":null})", "params")), nullptr);
  EXPECT_EQ(std::get<ipc::Json>(ipc_arg("run_script", R"({"runtime":"r","code":"c","params":[1,"a"]})", "params")),
            ipc::Json::parse(R"([1,"a"])"));
  EXPECT_EQ(std::get<std::vector<std::string>>(ipc_arg("delete_sessions", R"({"sessionIds":[]})", "sessionIds")).size(),
            0u);
  EXPECT_EQ(std::get<std::optional<double>>(ipc_arg("set_ai_params", R"({"temperature":1,"reasoningEffort":""})",
                                                    "temperature")),
            1.0);
  EXPECT_EQ(std::get<std::optional<uint32_t>>(ipc_arg(
                "set_behavior_settings", R"({"autoDrive":true,"toolApproval":"ask","moderationEnabled":false})",
                "subagentMax")),
            std::nullopt);
}

TEST(IpcArgs, BytesPayloadAndMissingContext) {
  const auto* get_session = ipc::find_command("get_session");
  auto r = ipc::extract(*get_session, ipc::Payload::raw("\x01\x02"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `sessionId` for command `get_session`: command get_session expected a value for key "
            "sessionId but the IPC call used a bytes payload");
  // A command without payload arguments never looks at the payload.
  EXPECT_TRUE(ipc::extract(*ipc::find_command("list_sessions"), ipc::Payload::raw("x"), true));
  r = ipc::extract(*get_session, ipc_payload(R"({"sessionId":"s"})"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "state not managed for field `state` on command `get_session`");
  // The context comes first: its absence is reported before any argument.
  r = ipc::extract(*get_session, ipc_payload("{}"), false);
  EXPECT_EQ(r.error(), "state not managed for field `state` on command `get_session`");
}

namespace {

struct IpcDispatch : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);
};

}  // namespace

TEST_F(IpcDispatch, UnknownNamesAndMissingBodies) {
  ipc::Answer a = d->call("Chat", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Command Chat not found");
  EXPECT_EQ(d->call("chat ", "{}").error(), "Command chat  not found");
  // dispatch() leaves an unknown name to its caller and never answers it.
  bool answered = false;
  EXPECT_FALSE(d->dispatch("nope", ipc::Payload{}, [&](ipc::Answer) { answered = true; }));
  EXPECT_FALSE(answered);
  // Known but without a body: the arguments are still read first.
  ASSERT_TRUE(d->set_body("get_session", {}));
  EXPECT_EQ(d->call("get_session", "{}").error(),
            "invalid args `sessionId` for command `get_session`: command get_session missing required key sessionId");
  EXPECT_EQ(d->call("get_session", R"({"sessionId":"s"})").error(), "command get_session is not available in this build");
  // An asynchronous command's argument failure comes back through the same reply.
  EXPECT_EQ(d->call("chat_stream", R"({"sessionId":"s","message":"m"})").error(),
            "invalid args `eventName` for command `chat_stream`: command chat_stream missing required key eventName");
  EXPECT_FALSE(d->set_body("Chat", [](ipc::Call&) { return ipc::answer(ipc::Json(1)); }));
}

TEST_F(IpcDispatch, OwnBodiesAnswer) {
  ipc::Answer a = d->call("subagent_running", R"({"ignored":true})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, 0);
  {
    registry::SubagentDepth one(ctx->subagents);
    EXPECT_EQ(d->call("subagent_running", "{}").value, 1);
  }
  a = d->call("mem_usage", "[]");
  ASSERT_TRUE(a.value.is_number_unsigned());
  EXPECT_GT(a.value.get<uint64_t>(), 1u << 20);
  EXPECT_EQ(d->call("get_tool_stats", "{}").value, ipc::Json::array());
  struct Env {
    std::optional<std::string> value;
    bool headless;
  };
  for (const auto& e : {Env{"1", true}, Env{"true", true}, Env{"TRUE", true}, Env{"tRuE", true}, Env{"yes", false},
                        Env{"0", false}, Env{"", false}, Env{"true ", false}, Env{std::nullopt, false}}) {
    qav_test::ScopedEnv env("QAV_HEADLESS", e.value);
    EXPECT_EQ(d->call("is_headless", "{}").value, e.headless) << e.value.value_or("(unset)");
  }
  // Without a managed context the three answer all the same; the others fail.
  ipc::Dispatcher bare(nullptr);
  ipc::register_bodies(bare);
  EXPECT_EQ(bare.call("subagent_running", "{}").value, 0);
  EXPECT_TRUE(bare.call("mem_usage", "{}").ok);
  EXPECT_EQ(bare.call("get_tool_stats", "{}").error(), "state not managed for field `state` on command `get_tool_stats`");
}

TEST_F(IpcDispatch, McpCommandsReachTheirBodies) {
  EXPECT_EQ(d->call("mcp_list", "{}").value, ipc::Json::parse(R"({"servers":[]})"));
  EXPECT_EQ(d->call("mcp_toggle", R"({"id":"x","enabled":true})").error(), "MCP 服务器不存在");
  EXPECT_EQ(d->call("mcp_discover", R"({"host":"127.0.0.1","start":1,"end":70000})").error(),
            "invalid args `end` for command `mcp_discover`: invalid value: integer `70000`, expected u16");
}

TEST_F(IpcDispatch, SynchronousCommandsRunInOrderOnOneThread) {
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  d->set_body("create_session", [&](ipc::Call& c) {
    std::lock_guard g(mu);
    order.push_back(std::stoi(c.str("title")));
    threads.insert(std::this_thread::get_id());
    return ipc::answer(ipc::Json(c.str("title")));
  });
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i)
    d->invoke("create_session", ipc::Payload::json({{"title", std::to_string(i)}}), [&](ipc::Answer) { ++answered; });
  for (int i = 0; i < 500 && answered < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(answered.load(), 200);
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(IpcDispatch, AsynchronousCommandsOverlapWhileSynchronousOnesAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  // Each slow body waits until both run at once, and then until it is released.
  d->set_body("fetch_webpage", [&](ipc::Call& c) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= 2; });
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return ipc::answer(ipc::Json{{"url", c.str("url")}, {"both", both}});
  });
  std::vector<std::thread> callers;
  std::vector<ipc::Answer> slow(2);
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] { slow[i] = d->call("fetch_webpage", ipc::Payload::json({{"url", std::to_string(i)}})); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }));
  }
  // Both slow commands are running; synchronous ones still answer.
  EXPECT_EQ(d->call("subagent_running", "{}").value, 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(slow[i].ok);
    EXPECT_EQ(slow[i].value["both"], true);
    EXPECT_EQ(slow[i].value["url"], std::to_string(i));
  }
}

namespace {

// A window whose save dialog stays open: the work handed to it never runs.
struct OpenDialogApp : ipc::App {
  void on_ui(std::function<void()>) override {}
  void exit(int) override {}
};

}  // namespace

TEST(IpcDispatchWaiting, OrderedCommandsAnswerWhileADialogOrAProbeWaits) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto d = ipc::make_dispatcher(ctx, std::make_shared<OpenDialogApp>());
  const auto slow = dir.path() / "slow-interpreter";
  // Slow, but done well within the probe's ten seconds.
  ASSERT_TRUE(util::write_file(slow, "#!/bin/sh\nsleep 6\necho 'slow 1.0'\n"));
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  std::promise<ipc::Answer> added;
  auto added_answer = added.get_future();
  d->invoke("save_file_as", ipc::Payload::json({{"path", "data:,aGk="}}), [](ipc::Answer) {});
  d->invoke("add_runtime", ipc::Payload::json({{"id", "slow"}, {"name", ""}, {"path", slow.string()}, {"lang", "py"}}),
            [&](ipc::Answer a) { added.set_value(std::move(a)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  ipc::Answer listed = d->call("list_sessions", "{}");
  EXPECT_TRUE(listed.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // not the probe's 6 s
  // The waiting command still answers when its program does.
  ASSERT_EQ(added_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(added_answer.get().ok);
}

TEST_F(IpcDispatch, BodyFaultsBecomeFailures) {
  d->set_body("list_goals", [](ipc::Call& c) { return ipc::answer(ipc::Json(c.str("undeclared"))); });
  EXPECT_EQ(d->call("list_goals", "{}").error(),
            "command list_goals failed: command list_goals read argument undeclared that it does not declare as such");
  d->set_body("list_todos", [](ipc::Call& c) -> ipc::Answer { throw std::runtime_error("boom " + std::string(c.name())); });
  EXPECT_EQ(d->call("list_todos", "{}").error(), "command list_todos failed: boom list_todos");
  // The IPC thread goes on serving.
  EXPECT_EQ(d->call("subagent_running", "{}").value, 0);
  EXPECT_EQ(d->call("list_sessions", "{not json").ok, false);
}

TEST_F(IpcDispatch, AStoppingDispatcherStopsItsTasks) {
  std::atomic<bool> started{false}, saw_stop{false};
  auto local = std::make_shared<ipc::Dispatcher>(ctx);
  local->set_body("check_port", [&](ipc::Call& c) {
    started = true;
    while (!c.stop().stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    saw_stop = true;
    return ipc::answer(ipc::Json(nullptr));
  });
  std::atomic<bool> answered{false};
  local->invoke("check_port", ipc::Payload::json({{"host", "h"}, {"port", 1}}), [&](ipc::Answer) { answered = true; });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  local.reset();
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(answered);
}
