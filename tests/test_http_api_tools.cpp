// The HTTP API's tool, invocation, approval and sub-agent routes against a real server (curl)
// and the real registry, each in its own data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "http_api/router.hpp"
#include "http_api/tools.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "registry/registry.hpp"
#include "registry/subagent_table.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "support/socket_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToolApiKey = "qav_toolroutes_key";

struct ToolApiFixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;
  // Stands for the main window, so that approvals have someone to ask.
  events::Subscription window = ctx->events.subscribe_all([](const std::string&, const Json&) {});

  ToolApiFixture() {
    {
      auto c = ctx->config.lock();
      c->client_key = kToolApiKey;
      c->access_password = "pw";
    }
    server.emplace(http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~ToolApiFixture() { server->stop(); }

  testsupport::CurlResult call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                               bool with_bearer = true) {
    std::vector<std::string> args = {"-X", method, "-H", "x-access-password: pw"};
    if (with_bearer) args.insert(args.end(), {"-H", std::string("Authorization: Bearer ") + kToolApiKey});
    if (body) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", *body});
    std::string url = server->base_url() + path;
    if (!with_bearer) url += std::string(url.find('?') == std::string::npos ? "?" : "&") + "key=" + kToolApiKey;
    return testsupport::curl(url, args, 150s);
  }
  Json json_of(const testsupport::CurlResult& r) { return util::json::parse(r.body).value_or(Json()); }

  std::vector<audit::AuditEntry> audited(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
  // The id of the only pending approval, once one is raised.
  std::string wait_for_approval() {
    for (int i = 0; i < 500; ++i) {
      auto list = json_of(call("GET", "/api/approvals"))["approvals"];
      if (list.is_array() && !list.empty()) return list[0].value("id", "");
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  std::string add_script_tool(const std::string& name, const std::string& code) {
    auto t = registry::register_opts(*ctx, name, "test tool", Json(nullptr), registry::kind::Script{code}, "test", false);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? t->id : "";
  }
};

}  // namespace

TEST(ToolApiRoutes, RegisterListAndRemoveRemoteTools) {
  ToolApiFixture f;
  const std::string props_msg =
      "parameters.properties cannot be empty: declare every parameter with name, type and description — the model "
      "relies on this schema to pass arguments correctly";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {R"({"name":"w","url":"   "})", 400, "缺少回调 url"},
      {R"({"name":"  ","url":"http://127.0.0.1:1/"})", 409, "Tool name cannot be empty"},
      {R"({"name":"w","url":"http://x/","parameters":{"type":"object","properties":{}}})", 409, props_msg},
      {R"({"name":"READ_FILE","url":"http://x/"})", 409, "Tool `READ_FILE` already exists"},
  };
  for (const auto& c : refused) {
    auto r = f.call("POST", "/api/tools", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(f.json_of(r), (Json{{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(f.call("POST", "/api/tools", R"({"name":"w"})").status, 422);
  EXPECT_TRUE(f.audited("tool.register").empty());

  auto made = f.call("POST", "/api/tools", R"({"name":" weather ","url":"  http://127.0.0.1:1/cb ","x":1})");
  ASSERT_EQ(made.status, 201) << made.body;
  Json tool = f.json_of(made)["tool"];
  EXPECT_EQ(tool["name"], "weather");
  EXPECT_EQ(tool["kind"], (Json{{"kind", "remote"}, {"url", "http://127.0.0.1:1/cb"}}));
  EXPECT_EQ(tool["parameters"], (Json{{"properties", Json::object()}, {"type", "object"}}));
  EXPECT_EQ(tool["created_by"], http_api::actor_of(kToolApiKey));
  EXPECT_TRUE(tool["id"].get<std::string>().starts_with("tool-"));
  auto recorded = f.audited("tool.register");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "weather");
  EXPECT_EQ(recorded[0].detail, (Json{{"url", "  http://127.0.0.1:1/cb "}}));

  // A declared parameter is accepted; a query key alone names no caller.
  auto city = f.call("POST", "/api/tools", R"({"name":"city","url":"http://x/","parameters":{"type":"object","properties":{"city":{"type":"string"}}}})", false);
  ASSERT_EQ(city.status, 201) << city.body;
  EXPECT_EQ(f.json_of(city)["tool"]["created_by"], "agent:unknown");

  // A tool written into "tools.json" by another process is listed.
  auto on_disk = Json::parse(std::ifstream(f.dir.path() / "tools.json"));
  ASSERT_TRUE(on_disk.is_array()) << on_disk.dump();
  Json extra = on_disk.back();  // the remote tool "city"
  extra["id"] = "tool-ondisk";
  extra["name"] = "from_disk";
  on_disk.push_back(extra);
  std::ofstream(f.dir.path() / "tools.json") << on_disk.dump();
  auto listed = f.json_of(f.call("GET", "/api/tools"))["tools"];
  bool seen = false, builtin = false;
  for (const auto& t : listed) {
    seen = seen || t["name"] == "from_disk";
    builtin = builtin || t["id"] == "builtin.read_file";
  }
  EXPECT_TRUE(seen && builtin) << listed.dump();

  const std::string id = tool["id"];
  auto removed = f.call("DELETE", "/api/tools/" + id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(f.json_of(removed), (Json{{"removed", id}}));
  auto rm = f.audited("tool.remove");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_EQ(rm[0].actor, "remote");
  EXPECT_EQ(rm[0].detail, Json::object());
  const std::pair<std::string, std::string> gone[] = {
      {id, "Tool `" + id + "` does not exist"},
      {"tool-nope", "Tool `tool-nope` does not exist"},
      {"builtin.read_file", "Builtin tools cannot be deleted"},
  };
  for (const auto& [which, error] : gone) {
    auto r = f.call("DELETE", "/api/tools/" + which);
    EXPECT_EQ(r.status, 404) << which;
    EXPECT_EQ(f.json_of(r), (Json{{"error", error}})) << which;
  }
}

// A remote tool registered over the API runs against a callback server; the registry's refusals
// come back as 400.
TEST(ToolApiRoutes, InvokeRunsTheToolByIdWhenThePolicyPasses) {
  ToolApiFixture f;
  net::Router cb_router;
  cb_router.post("/cb", [](net::ServerRequest& req) {
    auto sent = util::json::parse(req.body).value_or(Json());
    return net::ServerResponse::json(Json{{"got", sent["params"]}, {"by", sent["invoked_by"]}, {"tool", sent["tool"]}});
  });
  net::Server callback(std::move(cb_router));
  ASSERT_TRUE(callback.start("127.0.0.1", 0));

  auto made = f.call("POST", "/api/tools", R"({"name":"echo","url":")" + callback.base_url() + R"(/cb"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = f.json_of(made)["tool"]["id"];
  auto ran = f.call("POST", "/api/tools/" + id + "/invoke", R"({"params":{"a":1},"other":true})");
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(f.json_of(ran)["result"],
            (Json{{"by", http_api::actor_of(kToolApiKey)}, {"got", {{"a", 1}}}, {"tool", "echo"}}));
  // Without "params" (or with a body that is not an object) the tool gets an empty object.
  for (const char* body : {"{}", "[1]"}) {
    auto r = f.call("POST", "/api/tools/" + id + "/invoke", body);
    EXPECT_EQ(f.json_of(r)["result"]["got"], Json::object()) << body;
  }
  callback.stop();

  auto file_url = f.call("POST", "/api/tools", R"({"name":"local","url":"file:///etc/hostname"})");
  ASSERT_EQ(file_url.status, 201);
  auto by_file = f.call("POST", "/api/tools/" + f.json_of(file_url)["tool"]["id"].get<std::string>() + "/invoke", "{}");
  EXPECT_EQ(by_file.status, 400) << by_file.body;
  EXPECT_TRUE(f.json_of(by_file)["error"].get<std::string>().starts_with("Callback failed")) << by_file.body;

  auto unknown = f.call("POST", "/api/tools/tool-none/invoke", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(f.json_of(unknown), (Json{{"error", "Tool `tool-none` does not exist"}}));
  EXPECT_EQ(f.call("POST", "/api/tools/x/invoke", std::nullopt).status, 415);
  EXPECT_TRUE(f.audited("tool.approval_request").empty());
}

// Under "ask" the call waits for an answer from another client: yes runs it, no refuses it, and
// the decision names who answered.
TEST(ToolApiRoutes, InvokeUnderAskWaitsForAnAnswerByApprovalId) {
  ToolApiFixture f;
  f.ctx->config.lock()->tool_approval = "ask";
  const std::string id = f.add_script_tool("say_hi", "'hi'");

  EXPECT_EQ(f.json_of(f.call("GET", "/api/approvals")), (Json{{"approvals", Json::array()}}));
  const auto asked = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return f.call("POST", "/api/tools/" + id + "/invoke", R"({"params":{"n":1}})"); });
  const std::string ap = f.wait_for_approval();
  ASSERT_FALSE(ap.empty());
  auto listed = f.json_of(f.call("GET", "/api/approvals"))["approvals"];
  ASSERT_EQ(listed.size(), 1u);
  // Its age is whole seconds since the request, which came after `asked`: at most the seconds
  // this test has waited since (each curl may take a while on a loaded machine).
  const auto waited = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LE(listed[0].value("age_secs", 99), waited);
  listed[0].erase("age_secs");
  EXPECT_EQ(listed[0], (Json{{"id", ap}, {"params", {{"n", 1}}}, {"tool", "say_hi"}}));
  for (const char* bad : {"{}", R"({"allow":"true"})", R"({"allow":1})"}) {
    auto r = f.call("POST", "/api/approvals/" + ap, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(f.json_of(r), (Json{{"error", "Missing boolean field `allow`"}}));
  }
  auto yes = f.call("POST", "/api/approvals/" + ap, R"({"allow":true})");
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(f.json_of(yes), (Json{{"allow", true}, {"id", ap}}));
  auto ran = first.get();
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(f.json_of(ran), (Json{{"result", "hi"}}));
  auto again = f.call("POST", "/api/approvals/" + ap, R"({"allow":true})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(f.json_of(again), (Json{{"error", "审批请求不存在或已处理"}}));
  auto approved = f.audited("tool.approved");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].detail, (Json{{"answered_by", http_api::actor_of(kToolApiKey)}}));
  EXPECT_EQ(f.audited("tool.approval_request").at(0).actor, http_api::actor_of(kToolApiKey));

  // An unknown id is put to the user as it is; no is a 403 and nothing runs.
  auto second = std::async(std::launch::async, [&] { return f.call("POST", "/api/tools/tool-none/invoke", "{}"); });
  const std::string ap2 = f.wait_for_approval();
  ASSERT_FALSE(ap2.empty());
  EXPECT_NE(ap2, ap);
  EXPECT_EQ(f.json_of(f.call("GET", "/api/approvals"))["approvals"][0]["tool"], "tool-none");
  EXPECT_EQ(f.call("POST", "/api/approvals/" + ap2, R"({"allow":false})").status, 200);
  auto refused = second.get();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(f.json_of(refused), (Json{{"error", "User rejected the tool call `tool-none`"}}));
  EXPECT_EQ(f.audited("tool.rejected").size(), 1u);
  EXPECT_EQ(f.audited("tool.invoke").size(), 1u);
  EXPECT_EQ(f.json_of(f.call("GET", "/api/approvals")), (Json{{"approvals", Json::array()}}));
}

// A caller that hangs up during the wait takes its question back: the entry leaves the listing.
TEST(ToolApiRoutes, AnAbandonedInvocationLeavesNoApproval) {
  ToolApiFixture f;
  f.ctx->config.lock()->tool_approval = "ask";
  const std::string id = f.add_script_tool("say_hi", "'hi'");
  // The caller leaves once its question is listed.
  {
    testsupport::RawClient client;
    ASSERT_TRUE(client.connect(f.server->port()));
    ASSERT_TRUE(client.send("POST /api/tools/" + id + "/invoke HTTP/1.1\r\nHost: x\r\nx-access-password: pw\r\n"
                            "Authorization: Bearer " + kToolApiKey + "\r\ncontent-type: application/json\r\n"
                            "content-length: 2\r\n\r\n{}"));
    ASSERT_FALSE(f.wait_for_approval().empty());
    client.close();
  }
  Json list;
  for (int i = 0; i < 300; ++i) {
    list = f.json_of(f.call("GET", "/api/approvals"))["approvals"];
    if (list.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(list, Json::array());
  EXPECT_EQ(f.audited("tool.approval_cancelled").size(), 1u);
  EXPECT_TRUE(f.audited("tool.invoke").empty());
}

// With no answer the wait ends at its limit (clock moved on by the test) and leaves no entry.
TEST(ToolApiRoutes, AnUnansweredInvocationTimesOut) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto window = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  ctx->config.lock()->tool_approval = "ask";
  std::atomic<int64_t> ticks{0};
  const auto start = std::chrono::steady_clock::now();
  agent::ApprovalWait wait{.limit = 120s, .poll = 5ms, .now = [&] { return start + std::chrono::seconds(ticks.fetch_add(1)); }};

  net::ServerRequest req;
  req.method = "POST";
  req.params["id"] = "builtin.write_file";
  req.json = Json{{"params", {{"path", "x"}}}};
  auto reply = http_api::invoke_tool(*ctx, req, wait);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(util::json::parse(reply.body).value_or(Json()), (Json{{"error", "Approval timed out (120s); auto-rejected"}}));
  EXPECT_GE(ticks.load(), 120);
  EXPECT_TRUE(ctx->approvals.lock()->empty());
}

TEST(ToolApiRoutes, SubagentStatusAndSpawnRefusals) {
  ToolApiFixture f;
  for (uint32_t stored : {0u, 20u}) {
    f.ctx->config.lock()->subagent_max = stored;
    EXPECT_EQ(f.json_of(f.call("GET", "/api/subagents")), (Json{{"max_concurrent", stored}, {"running", 0}}));
  }
  for (const char* body : {"{}", R"({"task":"   "})", R"({"task":5})", "[]"}) {
    auto r = f.call("POST", "/api/subagents", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(f.json_of(r), (Json{{"error", "task is required"}})) << body;
  }
  EXPECT_TRUE(f.audited("subagent.spawn").empty());

  // At the limit the spawn is refused, yet on record.
  f.ctx->config.lock()->subagent_max = 2;
  f.ctx->subagents.depth = 2;
  auto full = f.call("POST", "/api/subagents", R"({"task":"查一下","session_id":"  "})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(f.json_of(full), (Json{{"error", "已有 2 个子代理在跑（并行上限 2，可在设置里调整），等有位置再派生"}}));
  EXPECT_EQ(f.json_of(f.call("GET", "/api/subagents"))["running"], 2);
  auto titled = f.call("POST", "/api/subagents", R"({"task":" go ","title":" T ","session_id":" s-1 "})");
  EXPECT_EQ(titled.status, 400);
  f.ctx->subagents.depth = 0;
  auto spawns = f.audited("subagent.spawn");
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(spawns[0].target, "global");
  EXPECT_EQ(spawns[0].actor, http_api::actor_of(kToolApiKey));
  EXPECT_EQ(spawns[0].detail, (Json{{"task_chars", 3}, {"title", nullptr}}));
  EXPECT_EQ(spawns[1].target, "s-1");
  EXPECT_EQ(spawns[1].detail, (Json{{"task_chars", 4}, {"title", " T "}}));
}
