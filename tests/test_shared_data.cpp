// The desktop and its worker over one data directory: this test process is the desktop (its
// context, HTTP API and window commands), the worker is the real program. Whatever one process
// writes, the other's next write keeps; the window sees and reaches what runs in the worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <map>
#include <set>
#include <thread>

#include "agent/turn.hpp"
#include "ai/settings_store.hpp"
#include "commands/compress.hpp"
#include "commands/diagnostics.hpp"
#include "commands/memory_goals.hpp"
#include "commands/sessions.hpp"
#include "commands/subagents.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "http_api/router.hpp"
#include "memory/store.hpp"
#include "net/http_server.hpp"
#include "platform/single_instance.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "state/journal.hpp"
#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "tools/builtins.hpp"
#include "tools/sub_agent.hpp"
#include "tray/tray.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

struct Desktop {
  qav_test::TempDir dir;
  std::filesystem::path data;  // the data directory: `dir`, or the one given
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx;
  std::optional<net::Server> server;
  worker::HostOptions options;
  events::Subscription window;

  explicit Desktop(const std::filesystem::path& at = {})
      : data(at.empty() ? dir.path() : at),
        ctx(state::Ctx::load_from(data)),
        window(ctx->events.subscribe_all([](const std::string&, const Json&) {})) {
    provider.start();
    tools::install_builtin_handlers(*ctx);
    engine::install_seams(*ctx);
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->client_key = "qav_shared";
      c->access_password = "pw";
      c->auto_drive = false;
      c->channel_guard = false;
      c->tool_approval = "allow_all";
      c->subagent_max = 1;
    }
    ctx->config.write_unchecked();
    EXPECT_TRUE(worker::start_event_sink(ctx));
    options.executable = QAV_BINARY;
    options.ping_interval = 300ms;
    options.delay_unit = 50ms;
    auto spawned = worker::ensure_spawned(ctx, options);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    ctx->worker_active = true;
    server.emplace(http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~Desktop() {
    server->stop();
    worker::kill_child(*ctx);
  }

  testsupport::CurlResult chat(const std::string& session, const std::string& message) {
    return testsupport::curl(server->base_url() + "/api/chat",
                             {"-X", "POST", "-H", "x-access-password: pw", "-H", "Authorization: Bearer qav_shared", "-H",
                              "content-type: application/json", "--data-binary",
                              Json{{"message", message}, {"session_id", session}}.dump()},
                             60s);
  }
  Json file(const std::string& name) {
    return util::json::parse(util::read_file(data / name).value_or("null")).value_or(Json());
  }
  // The messages of a session as "sessions.json" holds them: "role: content".
  std::vector<std::string> messages(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& s : file("sessions.json").value("sessions", Json::array()))
      if (s.value("id", "") == session)
        for (const auto& m : s.value("messages", Json::array()))
          out.push_back(m.value("role", "") + ": " + m.value("content", ""));
    return out;
  }
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// Whether every thread of the process is stopped (state "T" in its stat).
bool all_threads_stopped(int pid) {
  std::error_code ec;
  size_t threads = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = util::read_file(e.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

bool process_with_args(const std::string& needle) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = util::read_file(e.path() / "cmdline");
    if (cmdline && cmdline->find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A remote chat makes its session, the worker runs the turn and saves it within the same second;
// the window's next turn of that session (run here) extends the worker's copy, not an empty one.
TEST(SharedData, RemoteChatThenWindowChatKeepsBothExchanges) {
  Desktop d;
  d.provider.push(fakes::FakeReply::with_text("first answer"));
  d.provider.push(fakes::FakeReply::with_text("second answer"));
  auto r = d.chat("r1", "first question");
  ASSERT_EQ(r.status, 200) << r.body;
  auto second = agent::chat_turn(d.ctx, "r1", "second question", {});
  ASSERT_TRUE(second) << second.error();
  const std::vector<std::string> want = {"user: first question", "assistant: first answer", "user: second question",
                                         "assistant: second answer"};
  EXPECT_EQ(d.messages("r1"), want);
  // The model saw the first exchange.
  auto reqs = d.provider.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("first answer"), std::string::npos);
}

// A fresh data directory: the window shows one default session, the first message there runs
// in the worker (which made the default session for itself too), and the list still holds one.
TEST(SharedData, TheFirstMessageKeepsOneDefaultSession) {
  Desktop d;
  d.provider.push(fakes::FakeReply::with_text("hello back"));
  const std::string active = d.ctx->sessions.lock()->active;
  ASSERT_EQ(commands::list_sessions(*d.ctx)["sessions"].size(), 1u);
  auto r = engine::chat_stream_auto(d.ctx, active, "hello", {}, "chat-stream");
  ASSERT_TRUE(r) << r.error();
  const Json listed = commands::list_sessions(*d.ctx);
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sessions"][0].value("id", ""), active);
  EXPECT_EQ(listed["sessions"][0].value("title", ""), "默认对话");
  EXPECT_EQ(d.file("sessions.json")["sessions"].size(), 1u);
}

// Sessions created by both processes and turns in both keep every message after any save.
TEST(SharedData, CompressionSummarisesTheWorkersLatestTurn) {
  Desktop d;
  d.provider.push(fakes::FakeReply::with_text("answer one"));
  d.provider.push(fakes::FakeReply::with_text("answer two"));
  ASSERT_EQ(d.chat("c1", "question one").status, 200);
  ASSERT_EQ(d.chat("c1", "question two").status, 200);
  d.provider.push(fakes::FakeReply::with_text("the summary"));
  std::stop_source never;
  auto r = commands::compress_session(*d.ctx, "c1", never.get_token());
  ASSERT_TRUE(r) << r.error();
  auto reqs = d.provider.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].body.find("answer two"), std::string::npos) << reqs[2].body;
  EXPECT_EQ(r->value("messages_before", 0), 4);
}

// A goal and its to-do items made by the model in the worker stay when the window adds its own;
// no id is given out twice.
TEST(SharedData, GoalsAndTodosOfBothProcessesAreKept) {
  Desktop d;
  d.provider.push(fakes::FakeReply::with_tool("plan", {{"goal", "worker goal"}, {"steps", {"step a", "step b"}}}));
  d.provider.push(fakes::FakeReply::with_text("planned"));
  ASSERT_EQ(d.chat("g1", "make a plan").status, 200);
  ASSERT_TRUE(commands::create_goal(*d.ctx, "window goal", ""));
  ASSERT_TRUE(commands::add_todo(*d.ctx, "window todo", std::nullopt));
  std::set<std::string> titles, goal_ids, contents, todo_ids;
  for (const auto& g : d.file("goals.json")) {
    titles.insert(g.value("title", ""));
    goal_ids.insert(g.value("id", ""));
  }
  for (const auto& t : d.file("todos.json")) {
    contents.insert(t.value("content", ""));
    todo_ids.insert(t.value("id", ""));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"worker goal", "window goal"}));
  EXPECT_EQ(goal_ids.size(), 2u);
  EXPECT_EQ(contents, (std::set<std::string>{"step a", "step b", "window todo"}));
  EXPECT_EQ(todo_ids.size(), 3u);
  // The window's list shows the worker's goal too.
  EXPECT_EQ(commands::list_goals(*d.ctx)["goals"].size(), 2u);
}

// The worker's own records ("worker.start" at its start, its tool calls) are in the window's
// audit view and overview before the window records anything.
TEST(SharedData, AuditViewShowsTheWorkersRecords) {
  Desktop d;
  bool seen = false;
  ASSERT_TRUE(d.wait_for([&] {
    const Json listed = commands::list_audit(*d.ctx);  // held: a loop over a temporary's member reads freed memory
    for (const auto& e : listed["entries"]) seen = seen || e.value("action", "") == "worker.start";
    return seen;
  }, 10s));
  EXPECT_GE(commands::get_overview(*d.ctx).value("audit_count", 0), 1);
}

// The model's sub-agent runs in the worker: the window counts it, its limit covers the window's
// spawns, and the window's stop reaches it.
TEST(SharedData, WindowSeesAndStopsTheWorkersSubAgent) {
  Desktop d;
  std::mutex mu;
  std::string sub_session;
  auto watch = d.ctx->events.subscribe("subagent-lifecycle", [&](const std::string&, const Json& p) {
    std::lock_guard g(mu);
    if (p.value("phase", "") == "start") sub_session = p.value("session_id", "");
  });
  d.provider.push(fakes::FakeReply::with_tool("sub_agent", {{"task", "count slowly"}}));
  // The sub-agent's answer stays open until the window's stop has been asked.
  std::promise<void> stop_asked;
  auto slow = fakes::FakeReply::with_text("one two three four five six seven eight nine ten eleven twelve");
  slow.stall_after = 1;
  slow.hold = stop_asked.get_future().share();
  d.provider.push(slow);
  d.provider.set_default(fakes::FakeReply::with_text("parent done"));
  auto turn = std::async(std::launch::async, [&] { return d.chat("p1", "delegate"); });
  ASSERT_TRUE(d.wait_for([&] { return tools::sub_agents_running(*d.ctx) == 1; })) << "the worker's sub-agent is not counted";
  std::stop_source never;
  auto refused = commands::subagent_spawn(*d.ctx, "another", std::nullopt, std::nullopt, never.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "已有 1 个子代理在跑（并行上限 1，可在设置里调整），等有位置再派生");
  std::string sid;
  ASSERT_TRUE(d.wait_for([&] {
    std::lock_guard g(mu);
    sid = sub_session;
    return !sid.empty();
  }));
  EXPECT_EQ(commands::stop_subagent(*d.ctx, sid), (Json{{"session_id", sid}, {"stopped", true}}));
  stop_asked.set_value();
  auto done = turn.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(d.wait_for([&] { return tools::sub_agents_running(*d.ctx) == 0; }));
}

// A background job of the worker ends with the worker however it ends, and its session hears of it.
TEST(SharedData, BackgroundJobsEndWithTheWorker) {
  Desktop d;
  const std::string marker = "313.1415" + std::to_string(::getpid());
  d.provider.push(fakes::FakeReply::with_tool("shell", {{"command", "sleep " + marker}, {"background", true}}));
  d.provider.push(fakes::FakeReply::with_text("started it"));
  ASSERT_EQ(d.chat("j1", "run it in the background").status, 200);
  ASSERT_TRUE(d.wait_for([&] { return process_with_args(marker); }));
  ASSERT_TRUE(d.wait_for([&] { return !d.ctx->worker.child_jobs.lock()->empty(); }));
  // As a hang or ping kill does: the worker gets SIGKILL and has no say.
  int pid = 0;
  if (auto slot = d.ctx->worker.child.lock(); *slot) pid = (*slot)->pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  uint32_t delay = 1;
  worker::supervise_pass(d.ctx, d.options, delay);  // the ping fails: the worker is put down
  EXPECT_TRUE(d.wait_for([&] { return !process_with_args(marker); }, 30s)) << "the job outlived its worker";
  session::merge_from_disk(*d.ctx, true);
  bool told = false;
  for (const auto& m : d.messages("j1")) told = told || m.find("[后台任务已随 worker 终止]") != std::string::npos;
  EXPECT_TRUE(told);
}

// The worker is stopped (SIGSTOP) in the middle of a turn and put down by the supervisor when its
// ping goes unanswered. The turn had reached it: the provider is not asked again, no turn runs
// here, and the user's message is in the session once.
TEST(SharedData, AWorkerStoppedMidTurnDoesNotRunTheTurnTwice) {
  Desktop d;
  d.options.ping_timeout = 1s;
  d.provider.push(fakes::FakeReply::with_text("first answer"));
  ASSERT_EQ(d.chat("s1", "first question").status, 200);  // its connection could be kept
  auto slow = fakes::FakeReply::with_text("one two three four five six seven eight");
  slow.chunk_delay = 500ms;
  d.provider.push(slow);
  d.provider.set_default(fakes::FakeReply::with_text("asked again"));
  auto turn = std::async(std::launch::async, [&] { return d.chat("s1", "stopped mid-turn"); });
  ASSERT_TRUE(d.wait_for([&] { return d.provider.requests_to("/v1/chat/completions").size() == 2; }));
  int pid = 0;
  if (auto slot = d.ctx->worker.child.lock(); *slot) pid = (*slot)->pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);
  // The stop reaches the worker's threads one by one: until the last has stopped, one may still
  // answer a ping.
  ASSERT_TRUE(d.wait_for([&] { return all_threads_stopped(pid); }));
  uint32_t delay = 1;
  worker::supervise_pass(d.ctx, d.options, delay);  // the ping goes unanswered: the worker is killed
  EXPECT_FALSE(d.ctx->worker_active.load());
  auto done = turn.get();
  EXPECT_NE(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("worker unreachable: "), std::string::npos) << done.body;
  EXPECT_EQ(d.provider.requests_to("/v1/chat/completions").size(), 2u);
  const Json listed = commands::list_audit(*d.ctx);
  for (const auto& e : listed["entries"]) EXPECT_NE(e.value("action", ""), "worker.proxy_fallback") << e.dump();
  session::persist(*d.ctx);  // the worker's journal folded into the file
  const auto stored = d.messages("s1");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "user: stopped mid-turn"), 1) << Json(stored).dump();
}

// While the worker runs a turn the tray counts it, and a switch-off during the turn clears "busy".
TEST(SharedData, TrayShowsTheWorkersTurnsAndClearsOnSwitchOff) {
  Desktop d;
  auto slow = fakes::FakeReply::with_text("a b c d e f g h i j k l m n o p");
  slow.chunk_delay = 2s;  // still running when a loaded machine gets to look; the switch-off ends it
  d.provider.set_default(slow);
  auto turn = std::async(std::launch::async, [&] { return d.chat("t1", "talk slowly"); });
  uint32_t delay = 1;
  ASSERT_TRUE(d.wait_for([&] {
    worker::supervise_pass(d.ctx, d.options, delay);
    return tray::read_status(*d.ctx).busy;
  }));
  const auto status = tray::read_status(*d.ctx);
  EXPECT_EQ(status.running, 1u);
  EXPECT_TRUE(status.worker_up);
  d.ctx->config.lock()->agent_worker_enabled = false;
  worker::supervise_pass(d.ctx, d.options, delay);
  EXPECT_FALSE(tray::read_status(*d.ctx).busy);
  EXPECT_FALSE(tray::read_status(*d.ctx).worker_up);
  (void)turn.get();
}

// A waited command that prints nothing for longer than the hang limit is activity, not a hang,
// and so is the silence it leaves behind until the turn's next event.
TEST(SharedData, QuietWaitedCommandIsNotAHang) {
  // The limit must pass the gaps between the turn's events (model call, tool start, next call):
  // a few milliseconds each, but more than a second on a loaded machine, and more again in a
  // sanitizer build. The command is quiet well past the limit.
  constexpr uint32_t hang_secs = qav_test::kSanitized ? 10 : 5;
  Desktop d;
  d.ctx->config.lock()->worker_hang_secs = hang_secs;
  const std::string sleep = "sleep " + std::to_string(hang_secs + 2) + ".5";
  d.provider.push(fakes::FakeReply::with_tool("shell", {{"command", sleep}, {"wait", true}}));
  d.provider.push(fakes::FakeReply::with_text("slept"));
  auto turn = std::async(std::launch::async, [&] { return d.chat("h1", "sleep a while"); });
  uint32_t delay = 1;
  while (turn.wait_for(300ms) != std::future_status::ready) worker::supervise_pass(d.ctx, d.options, delay);
  auto done = turn.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(d.ctx->worker_active.load());
  const Json listed = commands::list_audit(*d.ctx);
  for (const auto& e : listed["entries"])
    EXPECT_NE(e.value("action", ""), "worker.hang_kill") << e.dump();  // its detail: how long it was idle
}

namespace {

// Every line of a journal reads as a record: no cut line was left behind.
std::vector<std::string> unreadable_lines(const std::filesystem::path& journal) {
  std::vector<std::string> bad;
  const std::string text = util::read_file(journal).value_or("");  // the lines are views of it
  for (const auto& line : state::journal_lines(text))
    if (!util::json::parse(line)) bad.emplace_back(line);
  return bad;
}

// Longer than what a page of a journal has left: its line cannot go out in the room left.
std::string an_answer_longer_than_a_page() {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "w" + std::to_string(i) + " ";
  text.pop_back();
  return text;
}

}  // namespace

// The desktop and its worker on a data directory of its own small file system, mounted here (in
// a mount namespace of this process's own, see the test below).
TEST(SharedDataChild, ChatsOnAFullDisk) {
  std::string why;
  const auto mounted = testsupport::mount_small_disk("1m", why);
  if (!mounted) GTEST_SKIP() << why;
  const std::filesystem::path disk = *mounted;
  const auto data = disk / "data";
  const std::string long_answer = an_answer_longer_than_a_page();
  std::vector<std::string> kept;  // the user messages whose exchanges are to be kept
  {
    Desktop d(data);
    d.provider.set_default(fakes::FakeReply::with_text("the answer"));
    ASSERT_EQ(d.chat("full", "before").status, 200);
    kept.push_back("before");

    // A turn of the desktop itself whose answer comes once the disk is full: its question was
    // saved, its answer cannot be. The turn says so, and what it refused is not kept: its
    // question leaves the journal and memory, so that the same chat sent again is stored once.
    std::promise<void> release;
    auto held = fakes::FakeReply::with_text(long_answer);
    held.stall_after = 1;
    held.hold = release.get_future().share();
    d.provider.push(held);
    auto desktop_turn = std::async(std::launch::async, [&] { return agent::chat_turn(d.ctx, "full", "desktop turn"); });
    ASSERT_TRUE(d.wait_for([&] { return d.provider.requests_to("/v1/chat/completions").size() == 2; }));
    ASSERT_TRUE(testsupport::fill_up(disk / "filler"));
    release.set_value();
    auto unsaved = desktop_turn.get();
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), "会话未能保存：No space left on device");

    for (int i = 0; i < 6; ++i) {
      auto r = d.chat("full", "while full " + std::to_string(i));
      EXPECT_EQ(r.status, 507) << r.body;
      EXPECT_NE(r.body.find("会话未能保存：No space left on device"), std::string::npos) << r.body;
    }
    // What could not go out whole left no piece behind for the next line to be joined to.
    for (const char* journal : {"sessions.json.journal", "audit.json.journal", "tool_stats.json.journal"})
      EXPECT_EQ(unreadable_lines(data / journal), std::vector<std::string>{}) << journal;
    std::filesystem::remove(disk / "filler");
    // The refused desktop turn, sent again: kept once.
    auto again = agent::chat_turn(d.ctx, "full", "desktop turn");
    ASSERT_TRUE(again) << again.error();
    kept.push_back("desktop turn");
    for (int i = 0; i < 3; ++i) {
      const std::string text = "after " + std::to_string(i);
      auto r = d.chat("full", text);
      ASSERT_EQ(r.status, 200) << r.body;
      kept.push_back(text);
    }
    // The desktop's own view holds them all before any restart, and its next save writes them.
    ASSERT_TRUE(session::persist(*d.ctx));
    auto store = d.ctx->sessions.get();
    const session::Session* s = store.get_mut("full");
    ASSERT_TRUE(s);
    std::vector<std::string> users;
    for (const auto& m : s->messages)
      if (m.role == "user") users.push_back(m.content);
    EXPECT_EQ(users, kept);
  }
  // What a restart reads: every acknowledged exchange once, nothing of the refused ones, and no
  // journal line that does not read.
  for (const char* journal : {"sessions.json.journal", "audit.json.journal", "tool_stats.json.journal"})
    EXPECT_EQ(unreadable_lines(data / journal), std::vector<std::string>{}) << journal;
  testing::internal::CaptureStderr();
  auto restarted = state::Ctx::load_from(data);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("unreadable line"), std::string::npos) << said;
  auto store = restarted->sessions.get();
  const session::Session* s = store.get_mut("full");
  ASSERT_TRUE(s);
  std::vector<std::string> exchanges;
  for (const auto& m : s->messages) exchanges.push_back(m.role + ": " + m.content);
  std::vector<std::string> want;
  for (const auto& k : kept) {
    want.push_back("user: " + k);
    want.push_back("assistant: the answer");
  }
  for (auto& e : exchanges)
    if (e == "assistant: " + long_answer) e = "assistant: (the long answer)";
  EXPECT_EQ(exchanges, want);
}

// The child of SharedData.ARefusedTurnAlreadyInTheFileIsTakenBackThere.
TEST(SharedDataChild, ARefusedTurnAlreadyInTheFile) {
  std::string why;
  const auto mounted = testsupport::mount_small_disk("1m", why);
  if (!mounted) GTEST_SKIP() << why;
  const std::filesystem::path disk = *mounted;
  const auto data = disk / "data";
  const std::string long_answer = an_answer_longer_than_a_page();
  Desktop d(data);
  d.provider.set_default(fakes::FakeReply::with_text("the answer"));
  ASSERT_EQ(d.chat("full", "before").status, 200);
  std::promise<void> release;
  auto held = fakes::FakeReply::with_text(long_answer);
  held.stall_after = 1;
  held.hold = release.get_future().share();
  d.provider.push(held);
  auto turn = std::async(std::launch::async, [&] { return agent::chat_turn(d.ctx, "full", "the question"); });
  ASSERT_TRUE(d.wait_for([&] { return d.provider.requests_to("/v1/chat/completions").size() == 2; }));
  // A whole save while the turn runs: the question goes into the file, the journal is cut.
  ASSERT_TRUE(session::persist(*d.ctx));
  ASSERT_NE(util::read_file(data / "sessions.json").value_or("").find("the question"), std::string::npos);
  ASSERT_TRUE(testsupport::fill_up(disk / "filler"));
  release.set_value();
  auto refused = turn.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "会话未能保存：No space left on device");
  std::filesystem::remove(disk / "filler");
  // The next save of the desktop takes the question out of the file.
  ASSERT_TRUE(session::persist(*d.ctx));
  EXPECT_EQ(util::read_file(data / "sessions.json").value_or("").find("the question"), std::string::npos);
  // Sent again (to the worker): stored once.
  auto again = d.chat("full", "the question");
  ASSERT_EQ(again.status, 200) << again.body;
  session::persist(*d.ctx);
  auto stored = d.messages("full");
  for (auto& m : stored)
    if (m == "assistant: " + long_answer) m = "assistant: (the long answer)";
  EXPECT_EQ(stored, (std::vector<std::string>{"user: before", "assistant: the answer", "user: the question",
                                              "assistant: the answer"}));
}

// A full disk: chats are refused (507) while it lasts, not answered as if kept; every chat
// answered before or after is in the store after a restart, and no journal keeps a cut line.
// The data directory is a small tmpfs, mounted in a mount namespace of the child's own.
TEST(SharedData, ChatsOnAFullDiskAreRefusedAndTheAcknowledgedKept) {
  testsupport::run_on_a_small_disk("SharedDataChild.ChatsOnAFullDisk", 240s);
}

// A turn of the desktop whose question a whole save took into "sessions.json" (not only into the
// journal) before the disk filled up, and whose answer then could not be saved: refused, it is
// taken back from the file too once there is room, before anything else is written, so that the
// same chat sent again, to the worker, is stored once.
TEST(SharedData, ARefusedTurnAlreadyInTheFileIsTakenBackThere) {
  testsupport::run_on_a_small_disk("SharedDataChild.ARefusedTurnAlreadyInTheFile", 240s);
}

// A desktop that finds the data directory's instance lock held by a process it cannot reach
// refuses to start beside it.
TEST(SharedData, SecondDesktopThatCannotReachTheFirstRefusesToStart) {
  qav_test::TempDir data, run;
  ::chmod(run.path().c_str(), 0700);
  qav_test::ScopedEnv runtime("XDG_RUNTIME_DIR", run.path().string());
  qav_test::ScopedEnv dir("QAV_DATA_DIR", data.path().string());
  qav_test::ScopedEnv home("HOME", data.path().string());
  qav_test::ScopedEnv headless("QAV_HEADLESS", "1");
  qav_test::ScopedEnv no_display("DISPLAY", std::nullopt);
  qav_test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  qav_test::ScopedEnv no_worker("QAV_WORKER_TOKEN", std::nullopt);
  qav_test::ScopedEnv no_guardian("QAV_GUARDIAN", std::nullopt);
  const std::string lock =
      run.path().string() + "/" + platform::SingleInstance::stem(data.path().string()) + ".lock";
  // The first instance: it holds the lock and never answers.
  testsupport::BackgroundProcess first({"flock", lock, "sleep", "60"});
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "flock did not take the lock";
    std::this_thread::sleep_for(20ms);
  }
  auto second = testsupport::run_process({QAV_BINARY}, "", 60s);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find(data.path().string()), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("无法联系到它"), std::string::npos) << second.err;
  EXPECT_FALSE(std::filesystem::exists(data.path() / "audit.json")) << "the second desktop started its services";
}

// Everything at once for a minute: remote chats (turns in the worker, or here while it is down)
// and window chats (turns here) in shared sessions, goals, to-do items, memories, sub-agents and
// compressions, with the worker killed (SIGKILL) every 10 s and started again by the supervisor.
// Every record an answer acknowledged is in the files at the end, no message is stored twice,
// every reply is the answer to its own question (the provider echoes it), and nothing the
// worker's commands started is left.
TEST(SharedDataSoak, MixedLoadWithWorkerKillsLosesNothingAcknowledged) {
  Desktop d;
  auto echo = fakes::FakeReply::with_text("");
  echo.echo = true;
  d.provider.set_default(echo);
  const std::string marker = "271.828" + std::to_string(::getpid());
  d.provider.push(fakes::FakeReply::with_tool("shell", {{"command", "sleep " + marker}, {"background", true}}));
  d.provider.push(fakes::FakeReply::with_text("started"));
  ASSERT_EQ(d.chat("job", "start a job").status, 200);
  {
    auto store = d.ctx->sessions.lock();
    for (const char* id : {"cz"}) store->get_or_create_mut(id);
  }
  session::persist(*d.ctx);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> said;  // session -> acknowledged user messages
  std::vector<std::string> goals, todos, memories;
  std::vector<std::string> crossed;  // acknowledged replies that answer another question
  std::atomic<size_t> remote_ok{0}, window_ok{0};
  // The remote and the window chats share their sessions: the chats of both count together and
  // go round three sessions, each of which takes 60 of them (a session keeps its newest 200
  // messages), then the next three.
  std::atomic<size_t> chats{0};
  auto shared_session = [&] {
    const size_t c = chats.fetch_add(1);
    return "sh" + std::to_string(c / 180) + "-" + std::to_string(c % 3);
  };
  std::map<std::string, size_t> refusals;  // why chats were not acknowledged
  auto refused = [&](std::string why) {
    std::lock_guard g(mu);
    ++refusals[why];
  };
  // As many remote chats as the machine takes: no rate limit.
  d.ctx->config.lock()->chat_rpm_max = 0;
  auto check_reply = [&](const std::string& text, const std::string& reply) {
    if (reply == "echo: " + text) return;
    std::lock_guard g(mu);
    crossed.push_back(text + " -> " + reply);
  };
  auto acknowledge = [&](std::vector<std::string>& list, std::string text) {
    std::lock_guard g(mu);
    list.push_back(std::move(text));
  };
  auto acknowledge_said = [&](const std::string& sid, std::string text) {
    std::lock_guard g(mu);
    said[sid].push_back(std::move(text));
  };
  std::vector<std::thread> load;
  for (int t = 0; t < 3; ++t) {
    load.emplace_back([&, t] {  // remote chats, three at a time
      for (int n = 0; !stop; ++n) {
        const std::string sid = shared_session(), text = "remote-" + std::to_string(t) + "-" + std::to_string(n);
        auto r = d.chat(sid, text);
        if (r.status != 200) {
          const Json answer = util::json::parse(r.body).value_or(Json());
          refused("remote " + std::to_string(r.status) + " " + answer.value("error", r.body));
          continue;
        }
        acknowledge_said(sid, text);
        ++remote_ok;
        check_reply(text, util::json::parse(r.body).value_or(Json()).value("reply", ""));
      }
    });
  }
  load.emplace_back([&] {  // window chats, run here
    for (int n = 0; !stop; ++n) {
      const std::string sid = shared_session(), text = "window-" + std::to_string(n);
      if (!d.ctx->sessions.lock()->get_mut(sid)) {
        d.ctx->sessions.lock()->get_or_create_mut(sid);
        session::persist(*d.ctx);
      }
      auto r = agent::chat_turn(d.ctx, sid, text);
      if (!r) {
        refused("window " + r.error());
        continue;
      }
      acknowledge_said(sid, text);
      ++window_ok;
      std::string reply;
      for (auto it = r->rbegin(); it != r->rend() && reply.empty(); ++it)
        if (it->role == "assistant") reply = it->content;
      check_reply(text, reply);
    }
  });
  load.emplace_back([&] {  // goals, to-do items, memories
    for (int n = 0; !stop; ++n) {
      const std::string k = std::to_string(n);
      if (commands::create_goal(*d.ctx, "goal-" + k, "")) acknowledge(goals, "goal-" + k);
      if (commands::add_todo(*d.ctx, "todo-" + k, std::nullopt)) acknowledge(todos, "todo-" + k);
      // The memory store keeps at most 500.
      if (n < 400 && commands::add_memory(*d.ctx, "memory-" + k)) acknowledge(memories, "memory-" + k);
      std::this_thread::sleep_for(50ms);
    }
  });
  load.emplace_back([&] {  // sub-agents from the window, compressions of a session of their own
    std::stop_source never;
    for (int n = 0; !stop; ++n) {
      (void)commands::subagent_spawn(*d.ctx, "sub task " + std::to_string(n), std::nullopt, std::nullopt,
                                     never.get_token());
      for (int i = 0; i < 2; ++i) (void)d.chat("cz", "to compress " + std::to_string(n));
      (void)commands::compress_session(*d.ctx, "cz", never.get_token());
    }
  });
  load.emplace_back([&] {  // the supervisor
    uint32_t delay = 1;
    while (!stop) {
      worker::supervise_pass(d.ctx, d.options, delay);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(10s);
    int pid = 0;
    if (auto slot = d.ctx->worker.child.lock(); *slot) pid = (*slot)->pid();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  stop = true;
  for (auto& t : load) t.join();
  worker::kill_child(*d.ctx);
  d.ctx->flush_deferred();
  d.ctx->memory_store.flush();

  EXPECT_FALSE(process_with_args(marker)) << "a job of a killed worker runs on";
  session::persist(*d.ctx);  // what the killed workers journalled, folded into the file
  // Each of these messages was sent once, so none may be stored twice: a turn that reached a worker which
  // was then killed is not run again here.
  size_t twice = 0;
  for (const auto& s : d.file("sessions.json").value("sessions", Json::array())) {
    std::map<std::string, int> seen;
    for (const auto& m : s.value("messages", Json::array())) {
      const std::string text = m.value("content", "");
      if (m.value("role", "") == "user" && (text.starts_with("remote-") || text.starts_with("window-")))
        twice += ++seen[text] == 2;
    }
  }
  std::cout << "[ soak     ] user messages stored twice: " << twice << std::endl;
  EXPECT_EQ(twice, 0u);
  std::cout << "[ soak     ] acknowledged remote chats: " << remote_ok << ", window chats: " << window_ok
            << ", replies crossed: " << crossed.size() << std::endl;
  EXPECT_EQ(crossed, std::vector<std::string>{});
  size_t lost = 0;
  for (const auto& [sid, texts] : said) {
    const auto stored = d.messages(sid);
    for (const auto& t : texts) {
      // The question and its own answer, stored one after the other.
      const auto at = std::find(stored.begin(), stored.end(), "user: " + t);
      const bool kept = at != stored.end() && at + 1 != stored.end() && at[1] == "assistant: echo: " + t;
      lost += !kept;
      EXPECT_TRUE(kept) << t << " lost from " << sid;
    }
  }
  std::cout << "[ soak     ] acknowledged exchanges lost: " << lost << std::endl;
  for (const auto& [why, n] : refusals)
    std::cout << "[ soak     ] not acknowledged: " << n << " x " << why << std::endl;
  auto values = [&](const std::string& file, const std::string& key) {
    std::set<std::string> out;
    for (const auto& r : d.file(file)) out.insert(r.value(key, ""));
    return out;
  };
  const auto goal_titles = values("goals.json", "title"), todo_texts = values("todos.json", "content"),
             memory_texts = values("memories.json", "content");
  for (const auto& g : goals) EXPECT_TRUE(goal_titles.contains(g)) << g << " lost";
  for (const auto& t : todos) EXPECT_TRUE(todo_texts.contains(t)) << t << " lost";
  for (const auto& m : memories) EXPECT_TRUE(memory_texts.contains(m)) << m << " lost";
  // The latest acknowledged goals left their audit records (the log keeps its newest 2000).
  std::set<std::string> audited;
  for (const auto& e : util::json::parse(util::read_file(d.dir.path() / "audit.json").value_or("[]")).value_or(Json()))
    if (e.value("action", "") == "goal.create") audited.insert(e.value("target", ""));
  size_t missing = 0;
  for (size_t i = goals.size() > 50 ? goals.size() - 50 : 0; i < goals.size(); ++i) missing += !audited.contains(goals[i]);
  EXPECT_EQ(missing, 0u);
  EXPECT_GT(said.size(), 3u);
  EXPECT_FALSE(goals.empty());
}
