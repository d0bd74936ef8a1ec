// The HTTP API's chat and approval routes while turns run in a real worker process: a session
// busy in the worker, approvals pending in the worker and in the main process side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/approval_table.hpp"
#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tools/builtins.hpp"
#include "util/json.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

struct WorkerApiFixture {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;
  // Stands for the main window, so that approvals have someone to ask.
  events::Subscription window = ctx->events.subscribe_all([](const std::string&, const Json&) {});

  explicit WorkerApiFixture(std::string approval_policy = "auto") {
    provider.start();
    // As the desktop's start-up does.
    tools::install_builtin_handlers(*ctx);
    engine::install_seams(*ctx);
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->client_key = "qav_workerapi";
      c->access_password = "pw";
      c->auto_drive = false;
      c->channel_guard = false;
      c->tool_approval = approval_policy;
    }
    ctx->config.write_unchecked();
    EXPECT_TRUE(worker::start_event_sink(ctx));
    worker::HostOptions o;
    o.executable = QAV_BINARY;
    o.ping_interval = 300ms;
    o.delay_unit = 50ms;
    auto spawned = worker::ensure_spawned(ctx, o);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    ctx->worker_active = true;
    server.emplace(http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~WorkerApiFixture() {
    server->stop();
    worker::kill_child(*ctx);
  }

  testsupport::CurlResult call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "x-access-password: pw", "-H", "Authorization: Bearer qav_workerapi"};
    if (body) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", *body});
    return testsupport::curl(server->base_url() + path, args, 60s);
  }
  Json json_of(const testsupport::CurlResult& r) { return util::json::parse(r.body).value_or(Json()); }
  Json approvals() { return json_of(call("GET", "/api/approvals"))["approvals"]; }
};

}  // namespace

// A session whose turn runs in the worker refuses a second turn, which never runs here instead.
TEST(ApiWithWorker, ASessionBusyInTheWorkerIsRefused) {
  WorkerApiFixture f;
  // The first turn's stream stays open until the second request has had its answer.
  std::promise<void> second_answered;
  auto slow = fakes::FakeReply::with_text("one two three four five six seven eight");
  slow.stall_after = 1;
  slow.hold = second_answered.get_future().share();
  f.provider.set_default(slow);
  auto first = std::async(std::launch::async, [&] {
    return f.call("POST", "/api/chat", R"({"message":"slow","session_id":"s1"})");
  });
  for (int i = 0; i < 3000 && f.provider.requests_to("/v1/chat/completions").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.provider.requests_to("/v1/chat/completions").size(), 1u);
  auto second = f.call("POST", "/api/chat", R"({"message":"again","session_id":"s1"})");
  second_answered.set_value();
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(f.json_of(second), (Json{{"error", "该会话已有正在执行的回合，请等待完成后再发送新消息"}}));
  EXPECT_FALSE(f.ctx->turns.any_busy());
  auto done = first.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(f.json_of(done).value("reply", ""), "one two three four five six seven eight");
  EXPECT_EQ(f.provider.requests_to("/v1/chat/completions").size(), 1u);
}

// One approval waits in the worker (a turn's tool call), one here (a tool invoked over the API):
// both are listed, and each is answered by its id where it waits.
TEST(ApiWithWorker, ApprovalsOfWorkerAndHostAreListedAndAnsweredTogether) {
  WorkerApiFixture f("ask");
  const auto target = (f.dir.path() / "from-worker.txt").string();
  f.provider.push(fakes::FakeReply::with_tool("write_file", {{"path", target}, {"content", "w"}}));
  f.provider.push(fakes::FakeReply::with_text("written"));
  auto turn = std::async(std::launch::async, [&] {
    return f.call("POST", "/api/chat", R"({"message":"write it","session_id":"s1"})");
  });
  Json listed;
  for (int i = 0; i < 1000 && listed.size() < 1; ++i) {
    listed = f.approvals();
    if (listed.size() < 1) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string in_worker = listed[0].value("id", "");
  EXPECT_EQ(listed[0].value("tool", ""), "write_file");

  const auto host_target = (f.dir.path() / "from-host.txt").string();
  auto invoke = std::async(std::launch::async, [&] {
    return f.call("POST", "/api/tools/builtin.write_file/invoke",
                  Json{{"params", {{"path", host_target}, {"content", "h"}}}}.dump());
  });
  for (int i = 0; i < 1000 && listed.size() < 2; ++i) {
    listed = f.approvals();
    if (listed.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  std::string in_host;
  for (const auto& a : listed)
    if (a.value("id", "") != in_worker) in_host = a.value("id", "");
  ASSERT_FALSE(in_host.empty());
  EXPECT_FALSE(f.ctx->approvals.lock()->contains(in_worker));
  EXPECT_TRUE(f.ctx->approvals.lock()->contains(in_host));

  auto yes_host = f.call("POST", "/api/approvals/" + in_host, R"({"allow":true})");
  EXPECT_EQ(yes_host.status, 200) << yes_host.body;
  auto ran = invoke.get();
  EXPECT_EQ(ran.status, 200) << ran.body;
  auto yes_worker = f.call("POST", "/api/approvals/" + in_worker, R"({"allow":true})");
  EXPECT_EQ(yes_worker.status, 200) << yes_worker.body;
  auto done = turn.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(f.json_of(done).value("reply", ""), "written");
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::exists(host_target));
  EXPECT_EQ(f.approvals(), Json::array());
}

// A sub-agent spawned over the API runs its task to the end (its turn in the worker) and
// answers with what it found; the running count is back to 0 afterwards.
TEST(ApiWithWorker, ASpawnedSubagentRunsItsTask) {
  WorkerApiFixture f;
  f.provider.set_default(fakes::FakeReply::with_text("子代理的结论"));
  auto r = f.call("POST", "/api/subagents", R"({"task":"查一下","title":"查"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto result = f.json_of(r)["result"];
  EXPECT_NE(result.dump().find("子代理的结论"), std::string::npos) << r.body;
  EXPECT_EQ(f.json_of(f.call("GET", "/api/subagents"))["running"], 0);
  EXPECT_FALSE(f.provider.requests_to("/v1/chat/completions").empty());
}
