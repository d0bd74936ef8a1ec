// The audit view, the dashboard counts and the diagnostics report, driven through the window's
// dispatcher on a context of a fresh data directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "commands/diagnostics.hpp"
#include "config/config.hpp"
#include "goal/records.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "state/toolstat.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

using Json = nlohmann::json;

struct DiagnosticsCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  Json ok(std::string_view name, std::string_view args = "{}") {
    auto a = d->call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    const Json listed = ok("list_audit");
    for (const auto& e : listed["entries"]) out.push_back(e["action"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(DiagnosticsCmds, AuditListClearAndDelete) {
  for (const char* a : {"first", "second", "third"}) audit::record(*ctx, "local-user", a, "t", Json::object(), true);
  auto entries = ok("list_audit")["entries"];
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0]["action"], "third");
  EXPECT_EQ(entries[1]["action"], "second");
  EXPECT_EQ(entries[2]["action"], "first");

  const std::string second = entries[1]["id"].get<std::string>();
  const auto before = actions();
  auto missing = d->call("delete_audit_entry", R"({"id":"no-such-id"})");
  EXPECT_EQ(missing.error(), "记录不存在");
  EXPECT_EQ(actions(), before);
  EXPECT_EQ(ok("delete_audit_entry", Json{{"id", second}}.dump()), (Json{{"deleted", true}}));
  entries = ok("list_audit")["entries"];
  EXPECT_EQ(entries[0]["action"], "audit.delete");
  EXPECT_EQ(entries[0]["target"], second);
  for (const auto& e : entries) EXPECT_NE(e["id"], second);
  EXPECT_EQ(entries.size(), before.size());  // one gone, one added

  EXPECT_EQ(ok("clear_audit"), (Json{{"cleared", true}}));
  entries = ok("list_audit")["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "audit.clear");
  EXPECT_EQ(entries[0]["actor"], "local-user");
  EXPECT_EQ(entries[0]["target"], "audit");
  EXPECT_EQ(entries[0]["ok"], true);
  // The file says the same once written.
  ctx->flush_deferred();
  auto file = util::read_file(dir.path() / "audit.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(Json::parse(*file).size(), 1u);

  EXPECT_TRUE(ok("ui_mounted").is_null());
  entries = ok("list_audit")["entries"];
  EXPECT_EQ(entries[0]["action"], "ui.mounted");
  EXPECT_EQ(entries[0]["actor"], "local-app");
  EXPECT_EQ(entries[0]["target"], "QAV");
}

TEST_F(DiagnosticsCmds, OverviewCountsWhatTheStoresHold) {
  auto goal_with = [](const char* status) {
    goal::Goal g;
    g.status = status;
    return g;
  };
  auto todo_with = [](const char* status) {
    goal::Todo t;
    t.status = status;
    return t;
  };
  ctx->goals.set({goal_with("active"), goal_with("achieved"), goal_with("abandoned"), goal_with("Active")});
  ctx->todos.set({todo_with("pending"), todo_with("in_progress"), todo_with("completed"), todo_with("")});
  {
    auto c = ctx->config.lock();
    c->remote_enabled = true;
    c->host = "::1";
    c->port = 9000;
  }
  auto o = ok("get_overview");
  EXPECT_EQ(o["goal_count"], 1);
  EXPECT_EQ(o["todo_count"], 3);
  EXPECT_EQ(o["remote"], (Json{{"enabled", true}, {"addr", "[::1]:9000"}}));
  EXPECT_EQ(o["tool_count"], ctx->tools.get().size());
  EXPECT_GT(o["tool_count"].get<size_t>(), 0u);  // the built-in tools count
  EXPECT_EQ(o["autopilot_running"], false);
  EXPECT_EQ(o["ai_configured"], false);  // no provider at all

  auto provider = [](const char* key, bool active) {
    ai::Provider p;
    p.api_key = key;
    p.active = active;
    return p;
  };
  // None active: the first provider decides.
  ctx->ai_config.lock()->providers = {provider("", false), provider("sk-1", false)};
  EXPECT_EQ(ok("get_overview")["ai_configured"], false);
  ctx->ai_config.lock()->providers = {provider("sk-0", false), provider("", false)};
  EXPECT_EQ(ok("get_overview")["ai_configured"], true);
  // An active one decides over the first.
  ctx->ai_config.lock()->providers = {provider("sk-0", false), provider("", true)};
  EXPECT_EQ(ok("get_overview")["ai_configured"], false);
}

TEST_F(DiagnosticsCmds, DiagnosticsOnAFreshDataDirectory) {
  auto r = ok("get_diagnostics");
  EXPECT_EQ(r["version"], app::kVersion);
  EXPECT_EQ(r["version"], "0.6.22");
  EXPECT_EQ(r["platform"], "linux x86_64");
  EXPECT_EQ(r["elevated"], ::geteuid() == 0);
  EXPECT_EQ(r["data_dir"], dir.path().string());
  EXPECT_GE(r["uptime_secs"].get<int64_t>(), 0);
  EXPECT_EQ(r["crashes"], Json::array());
  EXPECT_EQ(r["worst_tools"], Json::array());
  EXPECT_EQ(r["guardian"], (Json{{"error", "Missing"}}));
  EXPECT_EQ(r["tools"]["total"], ctx->tools.get().size());
  const auto sessions = ctx->sessions.get().sessions;
  size_t messages = 0;
  for (const auto& s : sessions) messages += s.messages.size();
  EXPECT_EQ(r["sessions"], (Json{{"count", sessions.size()}, {"messages", messages}}));
  {
    session::Session more;
    more.messages.resize(2);
    ctx->sessions.lock()->sessions.push_back(more);
  }
  EXPECT_EQ(ok("get_diagnostics")["sessions"], (Json{{"count", sessions.size() + 1}, {"messages", messages + 2}}));
  const std::vector<std::string> names = {
      "config.json",   "ai_config.json", "tools.json",      "runtimes.json", "skills.json",
      "memories.json", "sessions.json",  "goals.json",      "todos.json",    "mcp_servers.json",
      "audit.json",    "tool_stats.json", "guardian.json", "guardian.log",  "crash.log"};
  ASSERT_EQ(r["files"].size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& f = r["files"][i];
    EXPECT_EQ(f["name"], names[i]);
    std::error_code ec;
    const bool exists = std::filesystem::exists(dir.path() / names[i], ec);
    EXPECT_EQ(f["exists"], exists) << names[i];
    EXPECT_EQ(f["bytes"], exists ? std::filesystem::file_size(dir.path() / names[i]) : 0) << names[i];
  }
  EXPECT_EQ(r["files"][14], (Json{{"name", "crash.log"}, {"exists", false}, {"bytes", 0}}));
  EXPECT_EQ(r["files"][13], (Json{{"name", "guardian.log"}, {"exists", false}, {"bytes", 0}}));

  // Crash records come newest first; a line that does not read is left out.
  ASSERT_TRUE(util::write_file(dir.path() / "crash.log", "{\"msg\":\"a\"}\nnot json\n{\"msg\":\"b\"}\n"));
  ASSERT_TRUE(util::write_file(dir.path() / "guardian.json", "{}"));
  r = ok("get_diagnostics");
  EXPECT_EQ(r["crashes"], (Json::array({{{"msg", "b"}}, {{"msg", "a"}}})));
  EXPECT_EQ(r["files"][14]["bytes"], std::filesystem::file_size(dir.path() / "crash.log"));
  EXPECT_EQ(r["files"][14]["exists"], true);
  EXPECT_TRUE(r["guardian"].contains("error"));
}

TEST_F(DiagnosticsCmds, WorstToolsAreTheFiveFailingMost) {
  const auto tools = ctx->tools.get();
  ASSERT_GE(tools.size(), 10u);
  // Tool i fails i+1 times (i < 7); three more only succeed, more often than any fails.
  for (size_t i = 0; i < 7; ++i)
    for (size_t k = 0; k <= i; ++k) ctx->tool_stats.record(tools[i].id, false, 1, "boom");
  for (size_t i = 7; i < 10; ++i)
    for (size_t k = 0; k < 20; ++k) ctx->tool_stats.record(tools[i].id, true, 1, std::nullopt);
  auto worst = ok("get_diagnostics")["worst_tools"];
  ASSERT_EQ(worst.size(), 5u);
  for (size_t j = 0; j < 5; ++j) {
    EXPECT_EQ(worst[j]["id"], tools[6 - j].id);
    EXPECT_EQ(worst[j]["fail"], 7 - j);
  }

  qav_test::TempDir other;
  auto ctx2 = state::Ctx::load_from(other.path());
  const auto tools2 = ctx2->tools.get();
  ctx2->tool_stats.record(tools2[0].id, false, 1, "x");
  ctx2->tool_stats.record(tools2[1].id, false, 1, "x");
  ctx2->tool_stats.record(tools2[1].id, false, 1, "x");
  ctx2->tool_stats.record(tools2[2].id, true, 1, std::nullopt);
  auto two = commands::get_diagnostics(*ctx2)["worst_tools"];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["id"], tools2[1].id);
  EXPECT_EQ(two[1]["id"], tools2[0].id);
}
