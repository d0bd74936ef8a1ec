// The window's chat, approval, background shell and sub-agent commands, driven through the
// dispatcher headlessly; the worker is a stand-in server or the worker server in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "commands/chat.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "fakes/fake_provider.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "net/http_server.hpp"
#include "registry/subagent_table.hpp"
#include "session/session.hpp"
#include "shellbg/jobs.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "tools/builtins.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

std::vector<audit::AuditEntry> chc_records(state::Ctx& ctx, std::string_view action) {
  std::vector<audit::AuditEntry> out;
  for (const auto& e : ctx.audit.get().entries)
    if (e.action == action) out.push_back(e);
  return out;
}

// A stand-in worker that records the bodies posted to it and answers 200 with `reply`.
struct ChcFakeWorker {
  net::Server server;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> hits;
  Json reply = Json{{"messages", Json::array()}};
  uint16_t port = 0;
  ChcFakeWorker() {
    server.router().use([this](net::ServerRequest& req, const net::Next&) {
      std::lock_guard l(mu);
      hits.emplace_back(req.path, Json::parse(req.body, nullptr, false));
      return net::ServerResponse::json(reply);
    });
    port = *server.start("127.0.0.1", 0);
  }
};

// The worker server in this process on a context of its own, with the host's token.
struct ChcWorker {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::stop_source stop;
  std::atomic<uint16_t> port{0};
  std::thread th;
  explicit ChcWorker(state::Ctx& host) {
    ctx->role = state::Role::Worker;
    worker::ServeConfig c;
    c.token = host.worker.token();
    c.ready = [this](uint16_t p) { port = p; };
    th = std::thread([this, c] { (void)worker::serve(ctx, c, stop.get_token()); });
    for (int i = 0; i < 3000 && port == 0; ++i) std::this_thread::sleep_for(10ms);
    host.worker_port = port.load();
    host.worker_active = port != 0;
  }
  ~ChcWorker() {
    stop.request_stop();
    th.join();
  }
};

struct ChatCommands : testing::Test {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx;
  std::shared_ptr<ipc::Dispatcher> d;

  void SetUp() override {
    provider.start();
    provider.set_default(fakes::FakeReply::with_text("host answer"));
    ctx = state::Ctx::load_from(dir.path());
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    d = ipc::make_dispatcher(ctx);
  }
  ipc::Answer call(const std::string& name, const Json& args) { return d->call(name, ipc::Payload::json(args)); }
  std::string start_job(state::Ctx& c, const std::string& command) {
    shellbg::CtxJobs sink(c);
    auto r = shellbg::run({.command = command, .session_id = std::nullopt, .background = true}, "bash", sink);
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["job_id"].get<std::string>() : std::string();
  }
};

}  // namespace

TEST_F(ChatCommands, StreamEventNamesAndImagesReachTheWorkerAsSent) {
  ChcFakeWorker w;
  ctx->worker_port = w.port;
  ctx->worker_active = true;
  struct Case {
    Json args;
    std::string event;
  };
  const std::vector<Case> cases = {
      {Json{{"sessionId", "s1"}, {"message", "m"}, {"eventName", ""}}, "chat-stream"},
      {Json{{"sessionId", "s1"}, {"message", "m"}, {"eventName", " \t "}, {"images", nullptr}}, "chat-stream"},
      {Json{{"sessionId", "s1"}, {"message", "m"}, {"eventName", " word "}}, " word "},
  };
  for (const auto& c : cases) {
    auto a = call("chat_stream", c.args);
    ASSERT_TRUE(a.ok) << a.error();
    EXPECT_EQ(a.value, Json({{"messages", Json::array()}}));
    std::lock_guard l(w.mu);
    ASSERT_FALSE(w.hits.empty());
    EXPECT_EQ(w.hits.back().first, "/w/chat_stream");
    EXPECT_EQ(w.hits.back().second,
              Json({{"event_name", c.event}, {"images", Json::array()}, {"message", "m"}, {"session_id", "s1"}}));
  }
  EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), 0u);
}

TEST_F(ChatCommands, ChatRunsOnePlainTurnHereWhateverTheWorkerAndAutoDrive) {
  ChcFakeWorker w;
  ctx->worker_port = w.port;
  ctx->worker_active = true;
  ctx->config.lock()->auto_drive = true;
  auto a = call("chat", Json{{"sessionId", "s9"}, {"message", "hello"}});
  // The plain turn does not create sessions.
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "会话不存在");
  auto s = session::Session::make("t");
  const std::string id = s.id;
  ctx->sessions.lock()->sessions.push_back(std::move(s));
  a = call("chat", Json{{"sessionId", id}, {"message", "hello"}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["messages"].back()["content"], "host answer");
  EXPECT_EQ(provider.requests_to("/v1/chat/completions").size(), 1u);
  std::lock_guard l(w.mu);
  EXPECT_TRUE(w.hits.empty());
}

TEST_F(ChatCommands, InterruptWithAnEmptyIdUsesTheActiveSession) {
  ctx->sessions.lock()->active = "";
  auto a = call("chat_interrupt", Json{{"sessionId", ""}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json({{"id", ""}, {"interrupted", false}}));
  ctx->sessions.lock()->active = "act";
  auto flag = agent::register_interrupt(ctx->turns, "act");
  a = call("chat_interrupt", Json{{"sessionId", ""}});
  EXPECT_EQ(a.value, Json({{"id", "act"}, {"interrupted", true}}));
  auto recs = chc_records(*ctx, "chat.interrupt");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "");
  EXPECT_EQ(recs[0].detail, Json({{"was_running", false}}));
}

TEST_F(ChatCommands, TheDoneNoteCutsTheLatestReplyOnACharacterBoundary) {
  auto s = session::Session::make("我的会话");
  const std::string id = s.id;
  ctx->sessions.lock()->sessions.push_back(std::move(s));
  auto msg = [](std::string role, std::string content) {
    ai::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  std::string cjk30;
  for (int i = 0; i < 30; ++i) cjk30 += "字";
  std::string cjk26;
  for (int i = 0; i < 26; ++i) cjk26 += "字";
  struct Case {
    std::vector<ai::ChatMessage> messages;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{msg("user", "q"), msg("assistant", std::string(81, 'a'))}, std::string(80, 'a') + "…"},
      {{msg("assistant", "  " + std::string(80, 'b') + "\n")}, std::string(80, 'b')},
      {{msg("assistant", cjk30)}, cjk26 + "…"},
      {{msg("assistant", "earlier text"), msg("tool", "x"), msg("assistant", " \n ")}, "任务执行完成"},
      {{msg("user", "only the user")}, "任务执行完成"},
  };
  for (const auto& c : cases) {
    auto note = commands::done_note(*ctx, id, c.messages);
    EXPECT_EQ(note.title, "QAV · 我的会话");
    EXPECT_EQ(note.body, c.body);
  }
  EXPECT_EQ(commands::done_note(*ctx, "no-such-session", {}).title, "QAV · QAV");
}

TEST_F(ChatCommands, TheApprovalModeIsCheckedCountedSavedAndAudited) {
  auto a = call("get_tool_approval", Json::object());
  EXPECT_EQ(a.value, Json({{"mode", "allow_all"}}));
  const uint64_t rev = ctx->config.lock()->revision;
  for (const char* bad : {"Auto", " auto", "", "allow-all"}) {
    a = call("set_tool_approval", Json{{"mode", bad}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "无效的审批模式");
  }
  EXPECT_EQ(ctx->config.lock()->revision, rev);
  for (int i = 0; i < 2; ++i) {
    a = call("set_tool_approval", Json{{"mode", "ask"}});
    EXPECT_EQ(a.value, Json({{"mode", "ask"}}));
  }
  EXPECT_EQ(ctx->config.lock()->revision, rev + 2);
  EXPECT_EQ(config::Config::load(dir.path()).tool_approval, "ask");
  EXPECT_EQ(config::Config::load(dir.path()).revision, rev + 2);
  auto recs = chc_records(*ctx, "tool.approval_mode");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].actor, "local-app");
  EXPECT_EQ(recs[0].target, "ask");
  EXPECT_EQ(recs[0].detail, Json({{"mode", "ask"}}));
  EXPECT_EQ(call("get_tool_approval", Json::object()).value, Json({{"mode", "ask"}}));
}

TEST_F(ChatCommands, JobsOfBothProcessesAreListedDetailedAndCancelled) {
  ChcWorker w(*ctx);
  ASSERT_NE(w.port, 0);
  const std::string in_worker = start_job(*w.ctx, "echo from-worker; sleep 30");
  const std::string in_host = start_job(*ctx, "echo from-host; sleep 30");
  EXPECT_EQ(in_worker, "shw1");
  EXPECT_EQ(in_host, "sh1");

  auto list = call("list_running_shells", Json::object());
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(list.value.size(), 2u) << list.value;
  EXPECT_EQ(list.value[0]["job_id"], in_worker);  // the worker's come first
  EXPECT_EQ(list.value[1]["job_id"], in_host);

  for (const auto& [id, text] : {std::pair{in_worker, "from-worker"}, std::pair{in_host, "from-host"}}) {
    Json detail;
    for (int i = 0; i < 200; ++i) {
      detail = call("get_shell_detail", Json{{"jobId", id}}).value;
      if (!detail["logs"].empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(detail["job_id"], id);
    ASSERT_FALSE(detail["logs"].empty()) << detail;
    EXPECT_EQ(detail["logs"][0]["text"], text);
  }

  // The host's job: the worker looks and fails (audited there), the host cancels and audits.
  auto a = call("cancel_shell", Json{{"jobId", in_host}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value, Json({{"cancelled", true}, {"job_id", in_host}}));
  auto host_recs = chc_records(*ctx, "shell.cancel_request");
  ASSERT_EQ(host_recs.size(), 1u);
  EXPECT_EQ(host_recs[0].detail, Json::object());
  auto worker_recs = chc_records(*w.ctx, "shell.cancel_request");
  ASSERT_EQ(worker_recs.size(), 1u);
  EXPECT_FALSE(worker_recs[0].ok);
  EXPECT_EQ(worker_recs[0].detail, Json({{"via", "worker"}}));

  // The worker's job: the worker's reply, nothing audited here.
  a = call("cancel_shell", Json{{"jobId", in_worker}});
  EXPECT_EQ(a.value, Json({{"cancelled", true}, {"job_id", in_worker}}));
  EXPECT_EQ(chc_records(*ctx, "shell.cancel_request").size(), 1u);

  a = call("get_shell_detail", Json{{"jobId", "sh404"}});
  EXPECT_EQ(a.error(), "后台命令 sh404 不存在或已结束");
  a = call("cancel_shell", Json{{"jobId", "sh404"}});
  EXPECT_EQ(a.error(), "后台命令 sh404 不存在或已结束");
}

TEST_F(ChatCommands, WithTheWorkerDownOnlyThisProcesssJobsAreListed) {
  const std::string id = start_job(*ctx, "sleep 30");
  ctx->worker_active = false;
  auto list = call("list_running_shells", Json::object());
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["job_id"], id);
  EXPECT_TRUE(ctx->audit.get().entries.empty() || chc_records(*ctx, "shell.cancel_request").empty());
  EXPECT_TRUE(call("cancel_shell", Json{{"jobId", id}}).ok);
}

TEST_F(ChatCommands, SubAgentSpawnRefusesEarlyAndStopAuditsOnlyARealStop) {
  auto a = call("subagent_spawn", Json{{"task", " \n "}});
  EXPECT_EQ(a.error(), "任务描述不能为空");
  struct Case {
    uint32_t max;
    uint64_t running;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, 1, "已有 1 个子代理在跑（并行上限 1，可在设置里调整），等有位置再派生"},
      {3, 3, "已有 3 个子代理在跑（并行上限 3，可在设置里调整），等有位置再派生"},
      {20, 8, "已有 8 个子代理在跑（并行上限 8，可在设置里调整），等有位置再派生"},
  };
  const size_t sessions_before = ctx->sessions.lock()->sessions.size();
  for (const auto& c : cases) {
    ctx->config.lock()->subagent_max = c.max;
    ctx->subagents.depth = c.running;
    a = call("subagent_spawn", Json{{"task", "do it"}});
    EXPECT_EQ(a.error(), c.error);
  }
  ctx->subagents.depth = 0;
  EXPECT_EQ(ctx->sessions.lock()->sessions.size(), sessions_before);

  a = call("stop_subagent", Json{{"sessionId", "idle"}});
  EXPECT_EQ(a.value, Json({{"session_id", "idle"}, {"stopped", false}}));
  EXPECT_TRUE(chc_records(*ctx, "subagent.stop").empty());
  auto flag = agent::register_interrupt(ctx->turns, "busy");
  a = call("stop_subagent", Json{{"sessionId", "busy"}});
  EXPECT_EQ(a.value, Json({{"session_id", "busy"}, {"stopped", true}}));
  EXPECT_TRUE(flag->load());
  auto recs = chc_records(*ctx, "subagent.stop");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].actor, "local-user");
  EXPECT_EQ(recs[0].detail, Json::object());
}

TEST_F(ChatCommands, SubAgentSpawnRunsTheToolAndAnswersItsResult) {
  provider.set_default(fakes::FakeReply::with_text("the sub-agent's answer"));
  tools::install_builtin_handlers(*ctx);
  engine::install_seams(*ctx);
  auto a = call("subagent_spawn", Json{{"task", "  summarise  "}, {"title", "  "}, {"sessionId", " "}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["final_answer"], "the sub-agent's answer");
  EXPECT_EQ(a.value["truncated"], false);
  const std::string sub = a.value["session_id"];
  auto store = ctx->sessions.lock();
  auto* s = store->get_mut(sub);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title, "子任务");
  ASSERT_FALSE(s->messages.empty());
  EXPECT_EQ(s->messages[0].content, "summarise");
}
