// The chat turn against the fake provider: stored messages in all three families and both
// protocols, retries, continuations, guards, stops and the start's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/history.hpp"
#include "agent/session_append.hpp"
#include "agent/tool_round.hpp"
#include "agent/turn.hpp"
#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "ai/usage.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;
namespace kind = registry::kind;

namespace {

// Waits and limits of the tests that time a stream, stretched in a sanitizer build.
constexpr int kSlowdown = qav_test::kSanitized ? 3 : 1;

struct Turn : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  events::Subscription front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  fakes::FakeProvider fake;
  std::string sid;

  Turn() {
    fake.start();
    auto s = session::Session::make("新对话");
    sid = s.id;
    {
      auto store = ctx->sessions.lock();
      store->sessions.push_back(std::move(s));
    }
    ctx->tools.lock()->push_back(registry::ToolDef{"tool-echo", "echo", "Echoes its parameters.", Json::object(),
                                                   kind::Script{"params"}, "test", "t", true});
    ctx->config.lock()->tool_approval = "allow_all";
    use("openai", true);
  }

  void use(const std::string& proto, bool native) {
    const std::string base = fake.base_url() + (proto == "openai" ? "/v1" : "");
    ctx->ai_config.lock()->providers = {{"p1", "Fake", proto, base, "sk-test", "m1", true}};
    ctx->config.lock()->compat_mode = !native;
  }

  agent::TurnOptions fast() {
    agent::TurnOptions o;
    o.retry_unit = 20ms;
    return o;
  }

  Result<agent::TurnOutcome> turn(std::string_view msg, agent::TurnOptions o = {}, agent::TurnObserver* obs = nullptr) {
    return agent::run_turn(ctx, sid, msg, {}, obs, o);
  }

  // The session as "sessions.json" holds it.
  Json stored_session() {
    std::ifstream in(dir.path() / "sessions.json");
    const Json file = Json::parse(in);
    for (const auto& s : file["sessions"])
      if (s["id"] == sid) return s;
    ADD_FAILURE() << file.dump().substr(0, 600);
    return nullptr;
  }

  // Role, content and the tool names of every stored message.
  std::vector<std::string> shape() {
    std::vector<std::string> out;
    const Json session = stored_session();
    for (const auto& m : session["messages"]) {
      std::string line = m["role"].get<std::string>() + ":" + m["content"].get<std::string>();
      for (const auto& c : m.value("tool_calls", Json::array()))
        line += " [" + c["tool"].get<std::string>() + (c["ok"].get<bool>() ? " ok]" : " failed]");
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace

TEST_F(Turn, ThreeToolRoundsStoreTheRoundsAndTheAnswerInEveryFamilyAndProtocol) {
  for (std::string proto : {"openai", "claude", "gemini"}) {
    for (bool native : {true, false}) {
      SCOPED_TRACE(proto + (native ? " native" : " text"));
      use(proto, native);
      ctx->sessions.lock()->get_mut(sid)->messages.clear();
      ctx->sessions.lock()->get_mut(sid)->title = "新对话";
      for (int i = 1; i <= 3; ++i) fake.push(fakes::FakeReply::with_tool("echo", Json{{"i", i}}, "Step."));
      auto last = fakes::FakeReply::with_text("All done.");
      last.reasoning = "checked";
      fake.push(last);

      auto out = turn("line one\nline two and more text");
      ASSERT_TRUE(out) << out.error();
      EXPECT_FALSE(out->memory_only);
      EXPECT_EQ(shape(), (std::vector<std::string>{"user:line one\nline two and more text",
                                                   "assistant:Step. [echo ok]", "assistant:Step. [echo ok]",
                                                   "assistant:Step. [echo ok]", "assistant:All done."}));
      const Json s = stored_session();
      EXPECT_EQ(s["title"], "line one line two an");
      EXPECT_EQ(s["messages"][2]["tool_calls"][0]["result"], (Json{{"i", 2}}));
      EXPECT_EQ(s["messages"][4]["thinking"], "checked");
      EXPECT_EQ(out->messages.size(), 5u);
      // The stop flag and the turn lock are gone.
      EXPECT_FALSE(agent::request_stop(ctx->turns, sid));
      EXPECT_FALSE(ctx->turns.busy(sid));
    }
  }
}

TEST_F(Turn, TransientFailuresAreRetriedTwicePerTurn) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use("openai", native);
    // A stream that breaks after its first piece fails without a fallback, as a network error.
    auto broken = fakes::FakeReply::with_text("partial answer");
    broken.abort_connection = true;
    broken.cut_off = true;
    fake.push(broken);
    fake.push(broken);
    fake.push(fakes::FakeReply::with_text("Recovered."));
    struct Retries : agent::TurnObserver {
      std::vector<uint32_t> attempts;
      void net_retry(uint32_t attempt, const std::string& error) override {
        attempts.push_back(attempt);
        EXPECT_EQ(error.find("[net-transient]"), std::string::npos);
      }
    } obs;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = turn("hi", {}, &obs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1800ms);  // 600 ms, then 1,200 ms
    EXPECT_EQ(obs.attempts, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(out->messages.back().content, "Recovered.");

    // A third failure in one turn ends it, with no assistant message and no marker.
    fake.push(broken);
    fake.push(broken);
    fake.push(broken);
    const size_t before = agent::session_messages(*ctx, sid).size();
    auto failed = turn("again", fast());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().find("[net-transient]"), std::string::npos);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(agent::session_messages(*ctx, sid).size(), before + 1);
    EXPECT_FALSE(ctx->turns.busy(sid));
  }
}

TEST_F(Turn, CutOffAnswersAreContinuedThreeTimes) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use("openai", native);
    ctx->sessions.lock()->get_mut(sid)->messages.clear();
    fake.clear_requests();
    for (int i = 1; i <= 4; ++i) {
      auto cut = fakes::FakeReply::with_text("part " + std::to_string(i));
      cut.finish_reason = "length";
      fake.push(cut);
    }
    struct Conts : agent::TurnObserver {
      std::vector<std::string> seen;
      void continued(const std::string& visible) override { seen.push_back(visible); }
    } obs;
    auto out = turn("write", {}, &obs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(obs.seen, (std::vector<std::string>{"part 1", "part 2", "part 3"}));
    auto msgs = agent::session_messages(*ctx, sid);
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[3].content, "part 3");
    EXPECT_TRUE(msgs[4].content.starts_with("part 4"));
    // The continuation request went to the model after the cut answer.
    auto requests = fake.requests_to("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 4u);
    const Json body = requests[1].json();
    const auto& sent = body["messages"];
    EXPECT_EQ(sent[sent.size() - 1]["content"], std::string(native ? agent::kContinueNative : agent::kContinueText));
    EXPECT_TRUE(sent[sent.size() - 2]["content"].get<std::string>().starts_with("part 1"));
  }
}

TEST_F(Turn, GuardsEndLoopingTurnsWithTheirNotes) {
  struct Case {
    const char* name;
    uint32_t limit;
    bool same_calls;
    int rounds_run;
    std::string note;
  };
  const Case cases[] = {
      {"round limit", 2, false, 2, "[tool-loop-guard] stopped after 2 tool rounds (limit 2)."},
      {"same calls", 0, true, 2,
       "[tool-loop-guard] stopped: the same tool calls repeated 3 consecutive rounds with identical arguments "
       "(rounds used 2/0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->sessions.lock()->get_mut(sid)->messages.clear();
    ctx->config.lock()->tool_loop_max = c.limit;
    for (int i = 0; i < 3; ++i)
      fake.push(fakes::FakeReply::with_tool("echo", Json{{"i", c.same_calls ? 0 : i}}, "Again."));
    auto out = turn("loop");
    ASSERT_TRUE(out) << out.error();
    auto msgs = agent::session_messages(*ctx, sid);
    ASSERT_EQ(msgs.size(), 2u + c.rounds_run);
    EXPECT_EQ(msgs.back().content, "Again.\n\n" + c.note);
    EXPECT_TRUE(msgs.back().tool_calls.empty());
  }

  // A plain answer right after the last allowed tool round is a normal finish.
  ctx->sessions.lock()->get_mut(sid)->messages.clear();
  ctx->config.lock()->tool_loop_max = 2;
  fake.push(fakes::FakeReply::with_tool("echo", Json{{"i", 1}}));
  fake.push(fakes::FakeReply::with_tool("echo", Json{{"i", 2}}));
  fake.push(fakes::FakeReply::with_text("Finished."));
  auto out = turn("two rounds");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->messages.back().content, "Finished.");
}

TEST_F(Turn, StopDuringANativeStreamEndsTheTurnAndClosesTheConnection) {
  auto slow = fakes::FakeReply::with_text("one two three four five six seven eight nine ten");
  slow.chunk_delay = 3s;  // half a minute in all
  fake.push(slow);
  struct FirstPiece : agent::TurnObserver {
    std::promise<void> seen;
    bool once = false;
    void piece(ai::TokenKind, std::string_view) override {
      if (!once) seen.set_value();
      once = true;
    }
  } obs;
  auto future = obs.seen.get_future();
  auto result = std::async(std::launch::async, [&] { return turn("talk", {}, &obs); });
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent::request_stop(ctx->turns, sid));
  auto out = result.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // about 150 ms, and not the stream's end
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "对话已中断");
  // Only the user message stays; the provider saw its stream abandoned.
  EXPECT_EQ(agent::session_messages(*ctx, sid).size(), 1u);
  for (int i = 0; i < 3000 && fake.abandoned_streams() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.abandoned_streams(), 1u);
  EXPECT_FALSE(ctx->turns.busy(sid));
}

TEST_F(Turn, StartRefusalsAndStoredHistory) {
  // A second turn of a busy session is refused and stores nothing.
  {
    auto busy = agent::acquire_turn(state::turn_table(ctx), sid);
    ASSERT_TRUE(busy);
    auto out = turn("hello");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), agent::kSessionBusy);
    EXPECT_TRUE(agent::session_messages(*ctx, sid).empty());
  }
  // An unknown id, and an empty id whose active session is gone.
  EXPECT_EQ(agent::run_turn(ctx, "nope", "hi", {}).error(), "会话不存在");
  ctx->sessions.lock()->active = "stale";
  ctx->sessions.lock()->sessions.clear();
  EXPECT_EQ(agent::run_turn(ctx, "", "hi", {}).error(), "会话不存在");
  EXPECT_FALSE(ctx->turns.busy(""));
  EXPECT_FALSE(ctx->turns.busy("stale"));

  // An empty id runs on the active session; a full session stays at 200 messages; a title
  // other than the default is kept; the native refusal of tools names compatibility mode.
  auto s = session::Session::make("My title");
  for (int i = 0; i < 200; ++i) s.messages.push_back(ai::ChatMessage::user("old " + std::to_string(i)));
  sid = s.id;
  {
    auto store = ctx->sessions.lock();
    store->sessions.push_back(std::move(s));
    store->active = sid;
  }
  fake.push(fakes::FakeReply::with_text("Answer."));
  auto out = agent::run_turn(ctx, "", "newest", {});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->messages.size(), 200u);
  EXPECT_EQ(out->messages[0].content, "old 2");
  EXPECT_EQ(out->messages[198].content, "newest");
  EXPECT_EQ(stored_session()["title"], "My title");

  fake.push(fakes::FakeReply::error(400, "{\"error\":{\"message\":\"tools are not supported\"}}"));
  auto refused = turn("tools?");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("AI 端点不支持原生工具调用（")) << refused.error();
  EXPECT_NE(refused.error().find("「兼容模式」"), std::string::npos);
}

TEST_F(Turn, SessionDeletedDuringTheTurnEndsIt) {
  // The tool deletes the session while its round runs.
  // Handlers are looked up by the built-in table's names; "drop" borrows one.
  registry::set_builtin_handler(*ctx, "truncate_history",
                                [this](state::Ctx& c, const Json&, const std::string&,
                                       const std::optional<std::string>&, std::stop_token) -> Result<Json> {
                                  c.sessions.lock()->remove(sid);
                                  return Json("dropped");
                                });
  ctx->tools.lock()->push_back(registry::ToolDef{"builtin.drop", "drop", "d", Json::object(), kind::Builtin{"truncate_history"},
                                                 "system", "t", true});
  fake.push(fakes::FakeReply::with_tool("drop", Json::object()));
  fake.push(fakes::FakeReply::with_text("Done."));
  auto out = turn("delete me");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "会话不存在");
  EXPECT_FALSE(ctx->turns.busy(sid));
}

namespace {

// Stops the session's turn at the first streamed piece.
struct StopAtFirstPiece : agent::TurnObserver {
  std::shared_ptr<state::Ctx> ctx;
  std::string sid;
  bool asked = false;
  void piece(ai::TokenKind, std::string_view) override {
    if (!asked) asked = agent::request_stop(ctx->turns, sid);
  }
};

}  // namespace

TEST_F(Turn, AStopEndsTheStreamAndNoCallStartsAfterItInBothProtocols) {
  const auto written = dir.path() / "written.txt";
  registry::set_builtin_handler(*ctx, "truncate_history",
                                [written](state::Ctx&, const Json&, const std::string&,
                                          const std::optional<std::string>&, std::stop_token) -> Result<Json> {
                                  std::ofstream(written) << "x";
                                  return Json("written");
                                });
  ctx->tools.lock()->push_back(registry::ToolDef{"builtin.write_it", "write_it", "w", Json::object(),
                                                 kind::Builtin{"truncate_history"}, "system", "t", true});
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use("openai", native);
    ctx->sessions.lock()->get_mut(sid)->messages.clear();
    fake.clear_requests();
    // The answer streams slowly and ends in a call that writes a file.
    auto reply = fakes::FakeReply::with_tool("write_it", Json{{"path", "x"}}, "I will write the file for you now.");
    reply.chunk_delay = 2s;  // the whole answer takes half a minute
    fake.push(reply);
    StopAtFirstPiece obs;
    obs.ctx = ctx;
    obs.sid = sid;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = turn("write it", {}, &obs);
    ASSERT_TRUE(obs.asked);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "对话已中断");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // not the whole answer
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);
    EXPECT_EQ(shape(), (std::vector<std::string>{"user:write it"}));
    EXPECT_FALSE(agent::request_stop(ctx->turns, sid));
  }
}

TEST_F(Turn, AStopEndsARunningScriptsProcessGroupInBothProtocols) {
  runtime::Runtime sh;
  sh.id = "sh";
  sh.name = "sh";
  sh.path = "/bin/sh";
  sh.lang = "sh";
  sh.mode = "interpret";
  ctx->runtimes.lock()->push_back(sh);
  ctx->config.lock()->tool_timeout_secs = 120;
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use("openai", native);
    const auto pid_file = dir.path() / (native ? "native.pid" : "text.pid");
    const std::string code = "echo $$ > '" + pid_file.string() + "'; sleep 60";
    fake.push(fakes::FakeReply::with_tool("run_script", Json{{"runtime", "sh"}, {"code", code}}));
    auto result = std::async(std::launch::async, [&] { return turn("run it"); });
    pid_t pgid = 0;
    for (int i = 0; i < 1000 && pgid == 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> pgid)) pgid = 0;
      if (pgid == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pgid, 0);
    ASSERT_FALSE(testsupport::group_members(pgid).empty());
    ASSERT_TRUE(agent::request_stop(ctx->turns, sid));
    auto out = result.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "对话已中断");
    // The program and everything it started end with the turn, not at the script's limit.
    EXPECT_TRUE(testsupport::group_gone(pgid, 5s));
  }
}

TEST_F(Turn, AStalledStreamIsRetriedAtItsIdleLimitAndOnlyTheLastRoundCounts) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use("openai", native);
    ctx->sessions.lock()->get_mut(sid)->messages.clear();
    fake.clear_requests();
    // Some text, then silence far longer than the idle limit.
    auto stalled = fakes::FakeReply::with_text("Partial answer that stalls");
    stalled.text_chunks = {"Partial ", "answer ", "that stalls"};
    stalled.stall = 120s;
    stalled.stall_after = 3;  // after the first pieces of text
    fake.push(stalled);
    fake.push(fakes::FakeReply::with_text("Recovered."));
    struct Seen : agent::TurnObserver {
      std::vector<uint32_t> retries;
      std::string text;
      bool partial_shown = false;
      void round_start() override {
        partial_shown = partial_shown || !text.empty();
        text.clear();
      }
      void piece(ai::TokenKind kind, std::string_view t) override {
        if (kind == ai::TokenKind::Text) text += t;
      }
      void net_retry(uint32_t attempt, const std::string& error) override {
        retries.push_back(attempt);
        EXPECT_NE(error.find("timed out"), std::string::npos) << error;
      }
    } obs;
    agent::TurnOptions o = fast();
    o.stream_idle = 2s * kSlowdown;  // past any gap of a loaded machine, far short of the stall
    const auto t0 = std::chrono::steady_clock::now();
    auto out = turn("hi", o, &obs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_EQ(obs.retries, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(obs.partial_shown);
    EXPECT_EQ(obs.text, "Recovered.");
    EXPECT_EQ(shape(), (std::vector<std::string>{"user:hi", "assistant:Recovered."}));
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);
  }
}

TEST_F(Turn, ARateLimitedRoundWaitsWhatRetryAfterAsks) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use("openai", native);
    fake.clear_requests();
    auto limited = fakes::FakeReply::error(429);
    limited.retry_after = "1";
    fake.push(limited);
    fake.push(fakes::FakeReply::with_text("After the wait."));
    struct Retries : agent::TurnObserver {
      std::vector<uint32_t> attempts;
      void net_retry(uint32_t attempt, const std::string& error) override {
        attempts.push_back(attempt);
        EXPECT_TRUE(error.starts_with("HTTP 429")) << error;
      }
    } obs;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = turn("hi", fast(), &obs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms);
    EXPECT_EQ(obs.attempts, (std::vector<uint32_t>{1}));
    EXPECT_EQ(out->messages.back().content, "After the wait.");
    EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);
  }
  // The wait is capped; a value that is no number of seconds is not honoured.
  EXPECT_EQ(ai::parse_retry_after("1"), std::chrono::milliseconds(1000));
  EXPECT_EQ(ai::parse_retry_after(" 2.5 "), std::chrono::milliseconds(2500));
  EXPECT_EQ(ai::parse_retry_after("3600"), ai::kRetryAfterCap);
  EXPECT_EQ(ai::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  const std::string marked = ai::mark_retry_after("HTTP 429 Too Many Requests: x", std::chrono::milliseconds(1500));
  EXPECT_TRUE(ai::is_transient_net_error(marked));
  EXPECT_EQ(ai::retry_after_of(marked), std::chrono::milliseconds(1500));
  EXPECT_EQ(ai::user_err(marked), "HTTP 429 Too Many Requests: x");
}
