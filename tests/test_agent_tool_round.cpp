// The tool round: the window of 16 calls, the records, the stored round and the feedback in
// both protocols, the memory-only round and a stop while calls run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent/approval.hpp"
#include "agent/approval_table.hpp"
#include "agent/media.hpp"
#include "agent/session_append.hpp"
#include "agent/text_calls.hpp"
#include "agent/tool_round.hpp"
#include "agent/turn_table.hpp"
#include "ai/chat_stream.hpp"
#include "ai/native_round.hpp"
#include "ai/settings_store.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "memory/store.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "security/hash.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;
using util::json::Json;
namespace kind = registry::kind;

namespace {

// A built-in tool "probe" whose calls ({"n": i}) each wait until the test releases them (or
// their stop token fires), recording the order in which they start.
struct Probe {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<int> started;
  std::set<int> released;
  std::set<int> saw_stop;

  registry::BuiltinHandler handler() {
    return [this](state::Ctx&, const Json& p, const std::string&, const std::optional<std::string>&,
                  std::stop_token stop) -> Result<Json> {
      const int n = p.value("n", -1);
      std::unique_lock lock(mu);
      started.push_back(n);
      cv.notify_all();
      cv.wait(lock, stop, [&] { return released.contains(n); });
      if (!released.contains(n)) {
        saw_stop.insert(n);
        return fail("stopped");
      }
      return Json{{"n", n}};
    };
  }
  void release(int from, int to) {
    std::lock_guard lock(mu);
    for (int n = from; n <= to; ++n) released.insert(n);
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return started.size();
  }
  // Waits until `n` calls have started.
  bool wait_started(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return started.size() >= n; });
  }
};

struct Round : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::string sid;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  events::Subscription front_end = ctx->events.subscribe_all([this](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });
  Probe probe;
  agent::TurnToolState turn;

  Round() {
    auto s = session::Session::make("t");
    sid = s.id;
    ctx->sessions.lock()->sessions.push_back(std::move(s));
    ctx->tools.lock()->push_back(
        registry::ToolDef{"builtin.probe", "probe", "d", Json::object(), kind::Builtin{"compact_history"}, "system", "t", true});
    add("echo_params", kind::Script{"params"});
    add("fail_always", kind::Script{"error('broken on purpose', 0)"});
    // Handlers are looked up by the built-in table's names; the probe borrows one.
    registry::set_builtin_handler(*ctx, "compact_history", probe.handler());
    ctx->config.lock()->tool_approval = "allow_all";
    // The built-in tools these tests call, as the built-in table lists them.
    for (const char* name : {"read_file", "shell", "shell_log", "skill", "send_file", "screen", "mouse", "keyboard",
                             "draw_diagram", "view_image"})
      ctx->tools.lock()->push_back(registry::ToolDef{std::string("builtin.") + name, name, "d", Json::object(),
                                                     kind::Builtin{name}, "system", "t", true});
  }

  void add(const std::string& name, registry::ToolKind k) {
    ctx->tools.lock()->push_back(
        registry::ToolDef{"tool-" + name, name, "d", Json::object(), std::move(k), "test", "t", true});
  }
  // A built-in handler that answers `value` whatever it is asked.
  void answer_with(const std::string& handler, Json value) {
    registry::set_builtin_handler(*ctx, handler,
                                  [value](state::Ctx&, const Json&, const std::string&,
                                          const std::optional<std::string>&, std::stop_token) -> Result<Json> {
                                    return value;
                                  });
  }

  static ai::NativeToolCall call(std::string name, Json args = Json::object(), std::string id = "") {
    return ai::NativeToolCall{id.empty() ? "call_" + name : id, std::move(name), std::move(args), std::nullopt};
  }

  agent::ToolRoundResult run(std::vector<ai::NativeToolCall> calls, bool native = true, std::string answer = "ok",
                             agent::StopFlag flag = nullptr) {
    agent::ToolRoundInput in{sid, std::move(answer), std::move(calls), " thinking ", native, std::move(flag)};
    return agent::run_tool_round(ctx, in, turn);
  }

  std::vector<ai::ChatMessage> stored() { return agent::session_messages(*ctx, sid); }

  std::vector<Json> events_named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
};

}  // namespace

TEST_F(Round, SixteenCallsAtOnceAndResultsInCallOrder) {
  std::vector<ai::NativeToolCall> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(call("probe", Json{{"n", i}}, "call_" + std::to_string(i)));
  auto round = std::async(std::launch::async, [&] { return run(calls); });

  ASSERT_TRUE(probe.wait_started(16));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.count(), 16u);
  // Calls 2 to 16 finish first; the 17th still waits for the 1st.
  probe.release(1, 15);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.count(), 16u);
  probe.release(0, 0);
  ASSERT_TRUE(probe.wait_started(20));
  {
    std::lock_guard lock(probe.mu);
    std::vector<int> first16(probe.started.begin(), probe.started.begin() + 16);
    std::sort(first16.begin(), first16.end());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(first16[i], i);
    // The rest start once the window moves past the 1st (in any order: each on its own thread).
    std::vector<int> rest(probe.started.begin() + 16, probe.started.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{16, 17, 18, 19}));
  }
  probe.release(16, 19);
  auto result = round.get();
  EXPECT_EQ(result.end, agent::ToolRoundEnd::NextRound);
  EXPECT_EQ(turn.tool_rounds, 1u);

  ASSERT_EQ(turn.exchanges.size(), 1u);
  const auto& ex = turn.exchanges[0];
  ASSERT_EQ(ex.results.size(), 20u);
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].tool_calls.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ex.calls[i].id, "call_" + std::to_string(i));
    EXPECT_EQ(ex.results[i].result, (Json{{"n", i}}));
    EXPECT_TRUE(ex.results[i].ok);
    EXPECT_EQ(msgs[0].tool_calls[i].params, (Json{{"n", i}}));
    EXPECT_EQ(msgs[0].tool_calls[i].result, (Json{{"n", i}}));
  }
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].thinking, "thinking");
}

TEST_F(Round, RecordsCarryFailuresUnknownToolsAndMovedImages) {
  ctx->config.lock()->tool_viewimage = true;
  ctx->config.lock()->tool_screen = true;
  const std::string url = "data:image/png;base64,iVBORw0KGgo=";
  answer_with("view_image", Json{{"data_url", url}, {"note", "n"}, {"path", "/x/pic.png"}});
  answer_with("screen", Json{{"image", "b64:AAAA"}, {"path", "/x/shot.png"}});
  answer_with("send_file", Json{{"path", "/x/report.md"}});
  add("user_image", kind::Script{"{image = '/etc/hostname'}"});

  std::vector<ai::NativeToolCall> calls = {call("fail_always"), call("no_such_tool"),
                                           call("view_image", Json{{"path", "/x/pic.png"}}),
                                           call("screen"), call("send_file"), call("user_image"), call("")};
  const std::string answer = "<think>plan</think>Looking.\n[{\"tool\":\"screen\",\"params\":{}}]";
  auto result = run(calls, true, answer);
  EXPECT_EQ(result.end, agent::ToolRoundEnd::NextRound);

  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "Looking.");
  const auto& r = msgs[0].tool_calls;
  ASSERT_EQ(r.size(), calls.size());
  EXPECT_FALSE(r[0].ok);
  EXPECT_TRUE(r[0].result.is_string());
  EXPECT_NE(r[0].result.get<std::string>().find("broken on purpose"), std::string::npos);
  // A name that no tool bears is no failure: the model reads the hint.
  EXPECT_TRUE(r[1].ok);
  EXPECT_TRUE(r[1].result.contains("hint"));
  // The picture goes to the model as an image, never as text.
  EXPECT_TRUE(r[2].ok);
  EXPECT_EQ(r[2].result, (Json{{"note", "n"}, {"path", "/x/pic.png"}}));
  EXPECT_EQ(turn.tool_images, std::vector<std::string>{url});
  EXPECT_EQ(r[3].result["image"], agent::kImageDelivered);
  // A user tool cannot make the program read a file outside the images folder and the workspace.
  EXPECT_EQ(r[5].result["image"], "/etc/hostname");
  EXPECT_EQ(r[5].result["image_error"], agent::kImageOutside);
  EXPECT_FALSE(r[6].ok);
  EXPECT_EQ(r[6].result, "Missing tool field");

  auto images = events_named("chat-image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], (Json{{"data_url", "data:image/png;base64,AAAA"}, {"path", ""}, {"session", sid}}));
  EXPECT_EQ(events_named("file-preview"),
            std::vector<Json>{(Json{{"kind", "md"}, {"path", "/x/report.md"}, {"session", sid}})});

  // The exchange carries what the records carry.
  ASSERT_EQ(turn.exchanges.size(), 1u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(turn.exchanges[0].results[i].result, r[i].result);
    EXPECT_EQ(turn.exchanges[0].results[i].ok, r[i].ok);
  }

  // A view_image that failed adds no image.
  ctx->config.lock()->tool_viewimage = false;
  run({call("view_image", Json{{"path", "/x/pic.png"}})});
  EXPECT_EQ(turn.tool_images.size(), 1u);
  EXPECT_EQ(turn.tool_rounds, 2u);
}

TEST_F(Round, AModelMadeToolShowsAnImageFromTheImagesFolder) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const auto pic = ctx->image_dir() / "made.png";
  ASSERT_TRUE(util::write_file(pic, png));
  add("user_pic", kind::Script{"{image = '" + pic.string() + "'}"});
  run({call("user_pic")});
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].tool_calls.size(), 1u);
  EXPECT_EQ(msgs[0].tool_calls[0].result, (Json{{"image", agent::kImageDelivered}}));
  auto images = events_named("chat-image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["path"], pic.string());
  EXPECT_EQ(images[0]["data_url"], "data:image/png;base64," + security::base64_encode(png));
}

TEST_F(Round, TextProtocolResultsMessage) {
  const std::string answer = "Checking.\n[{\"tool\":\"echo_params\",\"params\":{\"b\":\"中文\"}}]";
  auto result = run({call("echo_params", Json{{"b", "中文"}}), call("echo_params"), call("fail_always")}, false, answer);
  EXPECT_EQ(result.end, agent::ToolRoundEnd::NextRound);
  EXPECT_TRUE(turn.exchanges.empty());
  ASSERT_EQ(turn.context.size(), 2u);
  EXPECT_EQ(turn.context[0].role, "assistant");
  EXPECT_EQ(turn.context[0].content, answer);
  EXPECT_EQ(turn.context[1].role, "user");
  const auto& failed = stored().at(0).tool_calls.at(2).result.get<std::string>();
  EXPECT_EQ(turn.context[1].content,
            "Tool result(s) - continue your reply; if everything is done, output the final answer directly:\n"
            "[\n"
            "  {\n"
            "    \"ok\": true,\n"
            "    \"result\": {\n"
            "      \"b\": \"中文\"\n"
            "    },\n"
            "    \"tool\": \"echo_params\"\n"
            "  },\n"
            "  {\n"
            "    \"ok\": true,\n"
            "    \"result\": {},\n"
            "    \"tool\": \"echo_params\"\n"
            "  },\n"
            "  {\n"
            "    \"ok\": false,\n"
            "    \"result\": " + util::json::dump(Json(failed)) + ",\n"
            "    \"tool\": \"fail_always\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(stored().at(0).content, "Checking.");
}

TEST_F(Round, BothProtocolsFeedTheResultsToTheProvider) {
  fakes::FakeProvider fake;
  fake.start();
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
  const std::vector<ai::ChatMessage> msgs = {ai::ChatMessage::system("sys"), ai::ChatMessage::user("hi")};

  // Native: the model's calls run and go back as tool messages paired by call id.
  fake.push(fakes::FakeReply::with_tool("echo_params", Json{{"x", 1}}));
  fake.push(fakes::FakeReply::with_text("done"));
  auto first = ai::chat_native_round_stream(*ctx, msgs, {}, turn.exchanges, [](ai::NativeEvent) {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(run(first->calls, true, first->text).end, agent::ToolRoundEnd::NextRound);
  auto second = ai::chat_native_round_stream(*ctx, msgs, {}, turn.exchanges, [](ai::NativeEvent) {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "done");
  Json tool_message;
  const Json body = fake.requests_to("/v1/chat/completions").back().json();
  for (const auto& m : body["messages"])
    if (m["role"] == "tool") tool_message = m;
  EXPECT_EQ(tool_message["tool_call_id"], first->calls[0].id);
  EXPECT_EQ(tool_message["content"], "{\"x\":1}");

  // Text protocol: the calls are written into the answer and the results come back as the
  // user message of the results.
  fake.push(fakes::FakeReply::with_text("Sure.\n[{\"tool\":\"echo_params\",\"params\":{\"y\":2}}]"));
  fake.push(fakes::FakeReply::with_text("finished"));
  turn.context = msgs;
  auto answer = ai::chat_stream(*ctx, turn.context, [](ai::TokenKind, std::string_view) { return true; });
  ASSERT_TRUE(answer) << answer.error();
  auto parsed = agent::parse_tool_calls(answer->text);
  ASSERT_TRUE(parsed);
  auto calls = agent::text_calls_to_native(*parsed);
  EXPECT_EQ(run(calls, false, answer->text).end, agent::ToolRoundEnd::NextRound);
  ASSERT_TRUE(ai::chat_stream(*ctx, turn.context, [](ai::TokenKind, std::string_view) { return true; }));
  auto last = fake.requests_to("/v1/chat/completions").back().json()["messages"].back();
  EXPECT_EQ(last["role"], "user");
  EXPECT_EQ(last["content"], agent::tool_results_message(stored().back().tool_calls));
  EXPECT_EQ(last["content"],
            std::string(agent::kToolResultsLead) +
                "\n[\n  {\n    \"ok\": true,\n    \"result\": {\n      \"y\": 2\n    },\n    \"tool\": \"echo_params\"\n  }\n]");
  fake.stop();
}

TEST_F(Round, MemoryOnlyRoundEndsTheTurn) {
  auto flag = agent::register_interrupt(ctx->turns, sid);
  auto result = run({call("add_memory", Json{{"content", "likes tea"}}), call("add_memory", Json{{"content", "b"}})},
                    true, "[]", flag);
  EXPECT_EQ(result.end, agent::ToolRoundEnd::MemoryOnly);
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(result.messages[0].content, "");
  ASSERT_EQ(result.messages[0].tool_calls.size(), 2u);
  EXPECT_EQ(result.messages[0].tool_calls[0].result, (Json{{"saved", "likes tea"}}));
  EXPECT_EQ(ctx->memories.get().size(), 2u);
  EXPECT_TRUE(turn.exchanges.empty());
  // The registration is gone; a stop now finds no turn.
  EXPECT_FALSE(agent::request_stop(ctx->turns, sid));

  struct Case {
    std::vector<ai::NativeToolCall> calls;
    bool memory_only;
  };
  const Case cases[] = {
      {{call("skill", Json{{"action", "save"}})}, true},
      {{call("add_memory"), call("skill", Json{{"action", "save"}})}, true},
      {{call("skill", Json{{"action", "list"}})}, false},
      {{call("skill")}, false},
      {{call("add_memory"), call("echo_params")}, false},
      {{call("Add_Memory")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::memory_only_round(c.calls), c.memory_only) << c.calls[0].name;

  // With the session gone, a memory-only end returns an empty list.
  ASSERT_TRUE(ctx->sessions.lock()->remove(sid));
  auto gone = run({call("add_memory", Json{{"content", "c"}})});
  EXPECT_EQ(gone.end, agent::ToolRoundEnd::MemoryOnly);
  EXPECT_TRUE(gone.messages.empty());
}

TEST_F(Round, StopAbandonsRunningCallsAndKeepsWhatRan) {
  auto flag = agent::register_interrupt(ctx->turns, sid);
  // "auto" lets the reader run unasked and puts the note writer to the user.
  ctx->config.lock()->tool_approval = "auto";
  registry::set_builtin_handler(*ctx, "read_file", probe.handler());
  add("write_note", kind::Script{"'written'"});
  // Call 0 finishes, call 1 runs until the stop, call 2 waits for an approval.
  probe.release(0, 0);
  auto round = std::async(std::launch::async, [&] {
    return run({call("read_file", Json{{"n", 0}}), call("read_file", Json{{"n", 1}}), call("write_note")}, true,
               "Working.", flag);
  });
  ASSERT_TRUE(probe.wait_started(2));
  for (int i = 0; i < 3000 && ctx->approvals.lock()->empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ctx->approvals.lock()->size(), 1u);
  // Call 0 has done its work (it is on record) before the stop, which reaches running calls at once.
  auto invoked = [&] {
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == "tool.invoke") return true;
    return false;
  };
  for (int i = 0; i < 3000 && !invoked(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(invoked());

  const auto t0 = std::chrono::steady_clock::now();
  flag->store(true);
  auto result = round.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // neither call would end on its own
  EXPECT_EQ(result.end, agent::ToolRoundEnd::Stopped);
  EXPECT_TRUE(turn.exchanges.empty());

  // The running call was told to stop, the approval was withdrawn and its end audited.
  for (int i = 0; i < 3000 && !probe.saw_stop.contains(1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(probe.saw_stop.contains(1));
  for (int i = 0; i < 3000 && !ctx->approvals.lock()->empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  bool cancelled = false;
  for (int i = 0; i < 500 && !cancelled; ++i) {
    for (const auto& e : ctx->audit.get().entries) cancelled = cancelled || e.action == "tool.approval_cancelled";
    if (!cancelled) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cancelled);

  // What ran before the stop stays on record.
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "Working.");
  ASSERT_EQ(msgs[0].tool_calls.size(), 3u);
  EXPECT_TRUE(msgs[0].tool_calls[0].ok);
  EXPECT_EQ(msgs[0].tool_calls[0].result, (Json{{"n", 0}}));
  for (int i : {1, 2}) EXPECT_FALSE(msgs[0].tool_calls[i].ok);
  // The running call may answer its own cancellation within the grace the round gives it; the
  // one that never started is the turn's interruption.
  EXPECT_TRUE(msgs[0].tool_calls[1].result == "对话已中断" || msgs[0].tool_calls[1].result == "Tool call cancelled")
      << msgs[0].tool_calls[1].result;
  EXPECT_EQ(msgs[0].tool_calls[2].result, "对话已中断");
  EXPECT_TRUE(events_named("tools").empty());
}

TEST_F(Round, ObserverSeesTheRoundBeforeAndAfter) {
  std::vector<Json> seen;
  agent::ToolRoundInput in{sid, "Reading.", {call("echo_params", Json{{"k", 1}}), call("shell", Json{{"command", 5}})},
                           "", true, nullptr};
  agent::run_tool_round(ctx, in, turn, [&](const Json& e) { seen.push_back(e); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Json{{"count", 2},
                           {"pending", {{{"summary", ""}, {"tool", "echo_params"}}, {{"summary", ""}, {"tool", "shell"}}}},
                           {"type", "round_tools_starting"}}));
  const auto msg = stored().at(0);
  Json calls = Json::array();
  for (const auto& r : msg.tool_calls) calls.push_back(util::json::to_value(r));
  EXPECT_EQ(seen[1], (Json{{"calls", calls}, {"type", "tools"}, {"visible", "Reading."}}));
  EXPECT_FALSE(msg.thinking);
}

TEST_F(Round, CallsThatNeverReturnHoldUpNoLaterCall) {
  // A tool that ignores its stop token and hangs until the test lets it go.
  struct Hang {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
  };
  auto hang = std::make_shared<Hang>();
  registry::set_builtin_handler(*ctx, "read_file",
                                [hang](state::Ctx&, const Json&, const std::string&, const std::optional<std::string>&,
                                       std::stop_token) -> Result<Json> {
                                  std::unique_lock lock(hang->mu);
                                  ++hang->running;
                                  hang->cv.notify_all();
                                  hang->cv.wait(lock, [&] { return hang->open; });
                                  --hang->running;
                                  hang->cv.notify_all();
                                  return Json("late");
                                });
  answer_with("shell", "fine");
  auto wait_running = [&](int n) {
    std::unique_lock lock(hang->mu);
    return hang->cv.wait_for(lock, 20s, [&] { return hang->running == n; });
  };

  // Two rounds of a full window each are stopped while every call hangs: all 32 are abandoned.
  for (int r = 1; r <= 2; ++r) {
    std::vector<ai::NativeToolCall> calls;
    for (size_t i = 0; i < agent::kToolWindow; ++i) calls.push_back(call("read_file", Json{{"i", i}}, "c" + std::to_string(i)));
    auto flag = std::make_shared<agent::StopSignal>();
    auto round = std::async(std::launch::async, [&] { return run(calls, true, "Reading.", flag); });
    ASSERT_TRUE(wait_running(16 * r));
    flag->store(true);
    ASSERT_EQ(round.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(round.get().end, agent::ToolRoundEnd::Stopped);
  }

  // The next round's calls start at once on threads of their own and end with their results.
  const auto t0 = std::chrono::steady_clock::now();
  auto done = run({call("shell", Json{{"command", "a"}}, "s1"), call("shell", Json{{"command", "b"}}, "s2")});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // the hung calls never end
  EXPECT_EQ(done.end, agent::ToolRoundEnd::NextRound);
  const auto last = stored().back();
  ASSERT_EQ(last.tool_calls.size(), 2u);
  for (const auto& r : last.tool_calls) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.result, "fine");
  }

  // The hung calls end when let go; their late results change nothing stored.
  {
    std::lock_guard lock(hang->mu);
    hang->open = true;
  }
  hang->cv.notify_all();
  EXPECT_TRUE(wait_running(0));
  EXPECT_EQ(stored().size(), 3u);
}
