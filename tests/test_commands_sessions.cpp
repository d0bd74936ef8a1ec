// The session, memory, skill, goal, to-do and autopilot commands through the window's dispatcher,
// in a temporary data directory, with the files read back by jq.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "test_paths.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// jq's compact output for `filter` over a file of the data directory.
json sc_jq(const std::filesystem::path& file, const std::string& filter) {
  auto r = testsupport::run_process({"jq", "-c", filter, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.empty() ? json() : json::parse(r.out);
}

struct SessionCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  json ok(std::string_view name, const json& args = json::object()) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string err(std::string_view name, const json& args) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.error();
  }
  std::filesystem::path file(const char* name) const { return dir.path() / name; }
  json on_disk(const std::string& filter) { return sc_jq(file("sessions.json"), filter); }
  // Sessions with fixed times, written as another process would.
  void seed(std::vector<session::Session> sessions, std::string active) {
    {
      auto st = ctx->sessions.lock();
      *st = session::SessionStore{};
      st->sessions = std::move(sessions);
      st->active = std::move(active);
    }
    session::persist(*ctx);
  }
  json audit(const std::string& filter) {
    ctx->flush_deferred();
    return sc_jq(file("audit.json"), filter);
  }
};

session::Session sc_session(std::string id, std::string updated, bool fav = false,
                            std::vector<ai::ChatMessage> msgs = {}) {
  session::Session s;
  s.id = std::move(id);
  s.title = "t-" + s.id;
  s.created = "2024-01-01 00:00:00";
  s.updated = std::move(updated);
  s.favorite = fav;
  s.messages = std::move(msgs);
  return s;
}

TEST_F(SessionCmds, ListEntriesOrderAndReading) {
  seed({sc_session("a", "2024-01-02 00:00:00"), sc_session("b", "2024-01-03 00:00:00"),
        sc_session("c", "2024-01-02 00:00:00"), sc_session("old-fav", "2020-01-01 00:00:00", true),
        sc_session("sys", "2024-01-01 00:00:00", false,
                   {ai::ChatMessage::system("s"), ai::ChatMessage::user("hi\nthere"), ai::ChatMessage::system("z")}),
        sc_session("only-sys", "2024-01-01 00:00:00", false, {ai::ChatMessage::system("s")})},
       "gone");
  json list = ok("list_sessions");
  EXPECT_EQ(list["active"], "gone");  // as stored, even when it names no session
  std::vector<std::string> order;
  for (auto& e : list["sessions"]) order.push_back(e["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"old-fav", "b", "a", "c", "sys", "only-sys"}));
  const json& sys = list["sessions"][4];
  std::vector<std::string> keys;
  for (auto& [k, v] : sys.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"color", "count", "created", "favorite", "id", "preview", "title",
                                            "updated"}));
  EXPECT_EQ(sys["count"], 1);
  EXPECT_EQ(sys["preview"], "hi there");
  EXPECT_EQ(list["sessions"][5]["count"], 0);
  EXPECT_EQ(list["sessions"][5]["preview"], "");

  EXPECT_EQ(ok("get_session", {{"sessionId", "nope"}}), (json{{"id", "nope"}, {"messages", json::array()}}));
  EXPECT_EQ(ok("get_session", {{"sessionId", ""}})["id"], "gone");
  EXPECT_EQ(ok("get_session", {{"sessionId", "sys"}})["messages"].size(), 3u);

  // A session another process added shows up at once.
  auto other = state::Ctx::load_from(dir.path());
  other->sessions.lock()->sessions.push_back(sc_session("theirs", "2030-01-01 00:00:00"));
  session::persist(*other);
  EXPECT_EQ(ok("list_sessions")["sessions"][1]["id"], "theirs");
}

TEST_F(SessionCmds, CreateDeleteAndActive) {
  seed({sc_session("a", "2024-01-01 00:00:00"), sc_session("b", "2024-01-02 00:00:00", true),
        sc_session("c", "2024-01-03 00:00:00")},
       "a");
  // Deleting the active one makes the last in store order active, whatever the list shows.
  EXPECT_EQ(ok("delete_session", {{"sessionId", "a"}}), (json{{"active", "c"}, {"deleted", true}}));
  EXPECT_EQ(ok("delete_session", {{"sessionId", "zzz"}}), (json{{"active", "c"}, {"deleted", true}}));
  EXPECT_EQ(on_disk("[.sessions[].id, .active]"), (json{"b", "c", "c"}));
  // Favourites are skipped (counted once per id) by the bulk delete; the file is still written.
  json r = ok("delete_sessions", {{"sessionIds", {"b", "b", "c", "x"}}});
  EXPECT_EQ(r, (json{{"active", "b"}, {"deleted", 1}, {"skipped", 1}}));
  r = ok("delete_sessions", {{"sessionIds", {"b"}}});
  EXPECT_EQ(r, (json{{"active", "b"}, {"deleted", 0}, {"skipped", 1}}));
  // The single delete removes a favourite too; an emptied store gets a fresh "新对话", active.
  r = ok("delete_session", {{"sessionId", "b"}});
  EXPECT_EQ(on_disk("[(.sessions | length), .sessions[0].title, .active == .sessions[0].id]"), (json{1, "新对话", true}));
  EXPECT_EQ(r["active"], on_disk(".active"));
  const std::string fresh = r["active"];

  json c = ok("create_session", {{"title", "  \t "}});
  ASSERT_TRUE(c["id"].is_string());
  EXPECT_EQ(c["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(on_disk("[.active, .sessions[-1].title]"), (json{c["id"], "新对话"}));
  ok("create_session", {{"title", " 工作 "}});
  EXPECT_EQ(on_disk(".sessions[-1].title"), "工作");
  // Deleting several, the active one among them, with a favourite left: the last one remaining.
  ok("set_session_favorite", {{"sessionId", fresh}, {"favorite", true}});
  r = ok("delete_sessions", {{"sessionIds", {fresh, on_disk(".active").get<std::string>()}}});
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_EQ(r["skipped"], 1);
  EXPECT_EQ(r["active"], c["id"]);
  EXPECT_EQ(ok("set_active_session", {{"sessionId", fresh}}), (json{{"active", fresh}}));
  EXPECT_EQ(on_disk(".active"), fresh);
}

TEST_F(SessionCmds, EditsAndTheirErrors) {
  seed({sc_session("a", "2024-01-01 00:00:00", false, {ai::ChatMessage::user("x")}),
        sc_session("b", "2024-01-02 00:00:00")},
       "a");
  struct Case {
    const char* cmd;
    json args;
    json answer;
    const char* filter;  // over the session "a" on disk
    json stored;
  };
  const std::vector<Case> cases = {
      {"rename_session", {{"sessionId", "a"}, {"title", "  新名字 "}}, {{"renamed", true}}, ".title", "新名字"},
      {"rename_session", {{"sessionId", "a"}, {"title", " "}}, {{"renamed", true}}, ".title", "未命名"},
      {"set_session_color", {{"sessionId", "a"}, {"color", "  #abc "}}, {{"color", "  #abc "}}, ".color", "#abc"},
      // Only a hex colour is stored; anything else clears it and is still echoed.
      {"set_session_color", {{"sessionId", "a"}, {"color", "#zzzz"}}, {{"color", "#zzzz"}}, ".color", ""},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#ab"}}, {{"color", "#ab"}}, ".color", ""},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#abc"}}, {{"color", "#abc"}}, ".color", "#abc"},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#fff url(http://x/)"}}, {{"color", "#fff url(http://x/)"}}, ".color", ""},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#AbCd"}}, {{"color", "#AbCd"}}, ".color", "#AbCd"},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#abcde"}}, {{"color", "#abcde"}}, ".color", ""},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#3b82f6"}}, {{"color", "#3b82f6"}}, ".color", "#3b82f6"},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#3b82f6c0"}}, {{"color", "#3b82f6c0"}}, ".color", "#3b82f6c0"},
      {"set_session_color", {{"sessionId", "a"}, {"color", "#3b82f6;x"}}, {{"color", "#3b82f6;x"}}, ".color", ""},
      {"set_session_color", {{"sessionId", "a"}, {"color", "red!"}}, {{"color", "red!"}}, ".color", ""},
      {"set_session_favorite", {{"sessionId", "a"}, {"favorite", true}}, {{"favorite", true}}, ".favorite", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(ok(c.cmd, c.args), c.answer);
    EXPECT_EQ(on_disk(std::string(".sessions[] | select(.id == \"a\") | ") + c.filter), c.stored);
  }
  // None of these moved the session.
  EXPECT_EQ(on_disk(".sessions[0].updated"), "2024-01-01 00:00:00");
  EXPECT_EQ(ok("clear_session", {{"sessionId", ""}}), (json{{"cleared", true}}));
  EXPECT_EQ(on_disk("[.sessions[0].messages, .sessions[0].updated > \"2024-01-02\"]"), (json{json::array(), true}));

  const std::string before = on_disk(".").dump();
  for (const char* cmd : {"rename_session", "clear_session", "set_active_session", "set_session_color",
                          "set_session_favorite"}) {
    json args = {{"sessionId", "A"}, {"title", "x"}, {"color", "#fff"}, {"favorite", true}};
    EXPECT_EQ(err(cmd, args), "会话不存在") << cmd;
  }
  EXPECT_EQ(err("set_active_session", {{"sessionId", ""}}), "会话不存在");
  EXPECT_EQ(on_disk(".").dump(), before);
}

TEST_F(SessionCmds, MemoriesSkillsGoalsAndTodos) {
  EXPECT_EQ(ok("list_memories"), (json{{"memories", json::array()}}));
  EXPECT_EQ(err("add_memory", {{"content", " \n "}}), "记忆内容不能为空");
  EXPECT_EQ(err("add_skill", {{"name", "n"}, {"summary", " "}}), "技能名称与说明不能为空");
  EXPECT_EQ(err("add_skill", {{"name", ""}, {"summary", "s"}}), "技能名称与说明不能为空");
  EXPECT_EQ(err("delete_memories", {{"ids", json::array()}}), "未选择要删除的记忆");
  EXPECT_EQ(err("delete_skills", {{"ids", json::array()}}), "未选择要删除的技能");
  ctx->flush_deferred();
  EXPECT_FALSE(std::filesystem::exists(file("audit.json")));  // nothing audited

  json m1 = ok("add_memory", {{"content", "  first "}})["memory"];
  EXPECT_EQ(m1["content"], "first");
  EXPECT_EQ(m1["kind"], "raw");
  EXPECT_EQ(m1["source"], "user");
  ok("add_memory", {{"content", "second"}});
  EXPECT_EQ(ok("list_memories")["memories"][0]["content"], "second");
  EXPECT_EQ(ok("delete_memories", {{"ids", {"nope"}}}), (json{{"removed", 0}}));
  EXPECT_EQ(ok("delete_memories", {{"ids", {m1["id"]}}}), (json{{"removed", 1}}));
  EXPECT_EQ(sc_jq(file("memories.json"), "[.[].content]"), (json{"second"}));

  ok("add_skill", {{"name", "Deploy "}, {"summary", "one"}});
  json sk = ok("add_skill", {{"name", " deploy"}, {"summary", "two"}})["skill"];
  EXPECT_EQ(sk["source"], "user");
  EXPECT_EQ(ok("list_skills")["skills"].size(), 1u);
  EXPECT_EQ(ok("delete_skills", {{"ids", {sk["id"], "x"}}}), (json{{"removed", 1}}));

  EXPECT_EQ(err("create_goal", {{"title", " "}, {"detail", ""}}), "目标标题不能为空");
  json g = ok("create_goal", {{"title", " Ship "}, {"detail", "d"}})["goal"];
  EXPECT_EQ(g["title"], "Ship");
  EXPECT_EQ(g["source"], "user");
  EXPECT_EQ(err("add_todo", {{"content", "x"}, {"goalId", ""}}), "关联目标不存在");
  json t1 = ok("add_todo", {{"content", " build "}, {"goalId", g["id"]}})["todo"];
  json t2 = ok("add_todo", {{"content", "loose"}, {"goalId", nullptr}})["todo"];
  EXPECT_TRUE(t2["goal_id"].is_null());
  ok("add_todo", {{"content", "loose too"}});
  EXPECT_EQ(ok("list_todos")["todos"][0]["content"], "loose too");
  EXPECT_TRUE(err("update_goal_status", {{"id", g["id"]}, {"status", "done?"}}).starts_with("状态必须是"));
  EXPECT_TRUE(err("update_goal_status", {{"id", g["id"]}, {"status", "achieved"}}).starts_with("目标 1 下还有 1 条"));
  EXPECT_EQ(err("update_todo_status", {{"id", "99"}, {"status", "done"}}), "待办不存在");
  EXPECT_EQ(ok("update_todo_status", {{"id", t1["id"]}, {"status", "已完成"}})["todo"]["status"], "completed");
  EXPECT_EQ(ok("update_goal_status", {{"id", g["id"]}, {"status", "已完成"}})["goal"]["status"], "achieved");
  EXPECT_EQ(ok("remove_goal", {{"id", "404"}}), (json{{"removed", true}}));
  EXPECT_EQ(ok("remove_todo", {{"id", "404"}}), (json{{"removed", true}}));
  ok("remove_goal", {{"id", g["id"]}});
  EXPECT_EQ(sc_jq(file("todos.json"), "[.[].content]"), (json{"loose", "loose too"}));
  EXPECT_EQ(ok("list_goals"), (json{{"goals", json::array()}}));

  EXPECT_EQ(audit("[.[] | select(.actor != \"local-user\" or .ok != true)] | length"), 0);
  EXPECT_EQ(audit("[.[] | [.action, .target, .detail]]"),
            (json{{"memory.add", "memories", json::object()},
                  {"memory.add", "memories", json::object()},
                  {"memory.delete", "memories", {{"count", 0}}},
                  {"memory.delete", "memories", {{"count", 1}}},
                  {"skill.add", "Deploy ", json::object()},
                  {"skill.add", " deploy", json::object()},
                  {"skill.delete", "skills", {{"count", 1}}},
                  {"goal.create", "Ship", json::object()},
                  {"todo.add", "build", json::object()},
                  {"todo.add", "loose", json::object()},
                  {"todo.add", "loose too", json::object()},
                  {"todo.update", "build", {{"status", "已完成"}}},
                  {"goal.update", "Ship", {{"status", "已完成"}}},
                  {"goal.remove", "goal", json::object()},
                  {"todo.remove", "todo", json::object()},
                  {"goal.remove", "goal", json::object()}}));
}

TEST_F(SessionCmds, AutopilotToggle) {
  std::vector<json> seen;
  auto sub = ctx->events.subscribe("autopilot-changed", [&](const std::string&, const json& p) { seen.push_back(p); });
  EXPECT_FALSE(ctx->autopilot_on.load());
  EXPECT_EQ(ok("toggle_autopilot"), (json{{"running", true}}));
  EXPECT_TRUE(ctx->autopilot_on.load());
  EXPECT_EQ(ok("toggle_autopilot"), (json{{"running", false}}));
  EXPECT_EQ(seen, (std::vector<json>{true, false}));
  EXPECT_EQ(audit("[.[] | [.actor, .action, .target, .detail]]"),
            (json{{"local-user", "autopilot.toggle", "play", json::object()},
                  {"local-user", "autopilot.toggle", "pause", json::object()}}));
}

// The window's commands in this process and chat turns in a real worker process, on one data
// directory: edits made before, during and after a turn are all kept, and deleted sessions stay
// deleted.
TEST_F(SessionCmds, EditsAndTurnsOfTwoProcessesMeet) {
  fakes::FakeProvider fake;
  fake.start();
  auto slow = fakes::FakeReply::with_text("");
  slow.text_chunks = {"a", "b", "c", "d", "e", "f"};
  slow.chunk_delay = 150ms;
  fake.set_default(slow);
  ctx->role = state::Role::Desktop;
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
  ctx->ai_config.write_unchecked();
  ctx->config.lock()->auto_drive = false;
  ctx->config.write_unchecked();
  std::mutex mu;
  std::condition_variable cv;
  int finals = 0;
  auto sub = ctx->events.subscribe("ev", [&](const std::string&, const json& p) {
    if (p.value("type", "") != "final") return;
    std::lock_guard l(mu);
    ++finals;
    cv.notify_all();
  });
  ASSERT_TRUE(worker::start_event_sink(ctx));
  worker::HostOptions options;
  options.executable = QAV_BINARY;
  options.ping_interval = 300ms;
  options.delay_unit = 50ms;
  ASSERT_TRUE(worker::ensure_spawned(ctx, options));
  ctx->worker_active = true;

  const std::string a = ok("create_session", {{"title", "A"}})["id"];
  const std::string b = ok("create_session", {{"title", "B"}})["id"];
  const std::string doomed = ok("create_session", {{"title", "doomed"}})["id"];
  // A turn in the worker; `during` runs here while its answer streams.
  auto turn = [&](const std::string& sid, const std::function<void()>& during) {
    const size_t asked = fake.requests().size();
    int before;
    {
      std::lock_guard l(mu);
      before = finals;
    }
    auto r = worker::post_worker(*ctx, "/w/chat_stream", json{{"session_id", sid}, {"message", "hi " + sid}, {"event_name", "ev"}});
    ASSERT_TRUE(r) << r.error();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (fake.requests().size() == asked && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    during();
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return finals > before; }));
  };
  auto title_color_fav = [&](const std::string& id) {
    return on_disk(".sessions[] | select(.id == \"" + id + "\") | [.title, .color, .favorite, (.messages | length)]");
  };

  // Edits before the turn, then edits while it runs (its save comes after them).
  ok("rename_session", {{"sessionId", a}, {"title", "renamed before"}});
  turn(a, [&] {});
  EXPECT_EQ(title_color_fav(a), (json{"renamed before", "", false, 2}));
  turn(a, [&] {
    ok("rename_session", {{"sessionId", a}, {"title", "renamed during"}});
    ok("set_session_color", {{"sessionId", a}, {"color", "#123456"}});
    ok("set_session_favorite", {{"sessionId", a}, {"favorite", true}});
    ok("delete_session", {{"sessionId", doomed}});
  });
  ctx->flush_deferred();
  EXPECT_EQ(title_color_fav(a), (json{"renamed during", "#123456", true, 4}));
  // Edits after the turn, which the worker's next save (of another session) keeps.
  ok("set_session_color", {{"sessionId", a}, {"color", ""}});
  ok("rename_session", {{"sessionId", a}, {"title", "renamed after"}});
  turn(b, [&] {});
  EXPECT_EQ(title_color_fav(a), (json{"renamed after", "", true, 4}));
  EXPECT_EQ(title_color_fav(b), (json{"B", "", false, 2}));
  // Deleted before a turn of the worker and during one: neither comes back.
  ok("delete_session", {{"sessionId", b}});
  turn(a, [&] {});
  const json ids = on_disk("[.sessions[].id]");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), a), 1) << ids;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), b), 0) << ids;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), doomed), 0) << ids;
  EXPECT_EQ(title_color_fav(a), (json{"renamed after", "", true, 6}));
  // This process's reading merges see the same.
  json list = ok("list_sessions");
  EXPECT_EQ(list["sessions"].size(), ids.size());
  EXPECT_EQ(list["sessions"][0]["id"], a);  // the favourite
  EXPECT_EQ(list["sessions"][0]["count"], 6);
  worker::kill_child(*ctx);
}

}  // namespace
