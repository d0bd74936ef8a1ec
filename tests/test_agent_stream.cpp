// The streaming turn's events, recorded from the event bus, against the fake provider in both
// protocols: retries, stops in either kind of stream, failures with a partial answer, a
// memory-only round and a guard stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "agent/session_append.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using util::json::Json;
namespace kind = registry::kind;

namespace {

// Every event the bus carries, in order.
class Recorder {
 public:
  explicit Recorder(events::Bus& bus)
      : sub_(bus.subscribe_all([this](const std::string& name, const Json& payload) {
          std::lock_guard lock(mu_);
          all_.emplace_back(name, payload);
          if (name == watch_ && payload.value("type", "") == "delta" && on_delta_) on_delta_();
        })) {}

  // The stream events under `name`.
  std::vector<Json> stream(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : all_)
      if (n == name) out.push_back(p);
    return out;
  }
  // Their types, runs of "delta" and "think" folded into one.
  std::vector<std::string> types(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : stream(name)) {
      std::string t = e["type"];
      if ((t == "delta" || t == "think") && !out.empty() && out.back() == t) continue;
      out.push_back(t);
    }
    return out;
  }
  size_t count(const std::string& name) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : all_) n += e.first == name;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }
  // Called (under the recorder's lock) for every "delta" under `name`.
  void on_delta(std::string name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    watch_ = std::move(name);
    on_delta_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> all_;
  std::string watch_;
  std::function<void()> on_delta_;
  events::Subscription sub_;
};

struct Stream : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  Recorder rec{ctx->events};
  fakes::FakeProvider fake;
  std::string sid;

  Stream() {
    fake.start();
    auto s = session::Session::make("新对话");
    sid = s.id;
    ctx->sessions.lock()->sessions.push_back(std::move(s));
    ctx->tools.lock()->push_back(registry::ToolDef{"tool-echo", "echo", "Echoes its parameters.", Json::object(),
                                                   kind::Script{"params"}, "test", "t", true});
    ctx->config.lock()->tool_approval = "allow_all";
    use(true);
  }

  void use(bool native) {
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->config.lock()->compat_mode = !native;
  }

  Result<std::vector<ai::ChatMessage>> run(std::string_view msg, std::string_view name = "ev") {
    agent::TurnOptions o;
    o.retry_unit = 20ms;
    return agent::chat_turn_stream(ctx, sid, msg, {}, name, o);
  }

  // A reply streamed slowly, so that a stop lands in its middle.
  static fakes::FakeReply slow() {
    auto r = fakes::FakeReply::with_text("");
    r.text_chunks = {"one ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight "};
    r.chunk_delay = 300ms;
    return r;
  }
};

}  // namespace

TEST_F(Stream, RetriesThenSuccessInBothProtocols) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use(native);
    rec.clear();
    auto broken = fakes::FakeReply::with_text("partial answer");
    broken.abort_connection = true;
    broken.cut_off = true;
    fake.push(broken);
    fake.push(broken);
    auto ok = fakes::FakeReply::with_text("Recovered <think>hidden</think>fine.");
    ok.reasoning = "because";
    fake.push(ok);
    // An empty event name is used as it is.
    auto out = run("hi", "");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(rec.types(""), (std::vector<std::string>{"round_start", "delta", "net_retry", "round_start", "delta",
                                                        "net_retry", "round_start", "think", "delta", "usage",
                                                        "final"}));
    const auto events = rec.stream("");
    std::vector<Json> retries;
    std::string answer;
    for (const auto& e : events) {
      if (e["type"] == "net_retry") retries.push_back(e);
      if (e["type"] == "delta" && retries.size() == 2) answer += e["text"].get<std::string>();
    }
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0]["attempt"], 1);
    EXPECT_EQ(retries[1]["attempt"], 2);
    EXPECT_EQ(retries[0]["error"].get<std::string>().find("[net-transient]"), std::string::npos);
    EXPECT_EQ(answer, "Recovered <think>hidden</think>fine.");  // the raw pieces

    const Json& usage = events[events.size() - 2];
    for (const char* key : {"prompt_tokens", "cache_read_tokens", "cache_write_tokens", "completion_tokens",
                            "hit_rate", "cache_known"})
      EXPECT_TRUE(usage.contains(key)) << key;
    const Json& final = events.back();
    EXPECT_FALSE(final.contains("silent_save"));
    EXPECT_EQ(final["messages"].back()["content"], "Recovered fine.");
    EXPECT_EQ(final["messages"].back()["thinking"], "because");
    EXPECT_EQ(final["messages"], util::json::to_value(*out));
    // Keys come out sorted; the plain turn's usage event is not sent.
    EXPECT_EQ(final.dump().find("{\"messages\""), 0u);
    EXPECT_EQ(rec.count("chat-usage"), 0u);
    ctx->sessions.lock()->get_mut(sid)->messages.clear();
  }
}

TEST_F(Stream, StopInANativeStreamStoresNothingOfTheRound) {
  fake.push(slow());
  rec.on_delta("ev", [this] { agent::request_stop(ctx->turns, sid); });
  auto out = run("talk");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "对话已中断");
  const auto events = rec.stream("ev");
  EXPECT_EQ(rec.types("ev"), (std::vector<std::string>{"round_start", "delta", "error"}));
  EXPECT_EQ(events.back(), (Json{{"error", "对话已中断"}, {"interrupted", true}, {"type", "error"}}));
  EXPECT_EQ(agent::session_messages(*ctx, sid).size(), 1u);
  EXPECT_FALSE(ctx->turns.busy(sid));
}

TEST_F(Stream, StopInATextStreamKeepsThePartialAnswer) {
  use(false);
  fake.push(slow());
  int deltas = 0;
  rec.on_delta("ev", [&] {
    if (++deltas == 2) agent::request_stop(ctx->turns, sid);
  });
  auto out = run("talk");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "对话已中断");
  // No piece is sent once the stop was seen; the pieces before it are stored, without "partial".
  EXPECT_EQ(rec.types("ev"), (std::vector<std::string>{"round_start", "delta", "error"}));
  const auto events = rec.stream("ev");
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), (Json{{"error", "对话已中断"}, {"interrupted", true}, {"type", "error"}}));
  const auto msgs = agent::session_messages(*ctx, sid);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].content, "one two");
}

TEST_F(Stream, FailedTextRoundsReportTheStoredPartialAnswer) {
  use(false);
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    std::optional<std::string> partial;
  };
  auto after_text = fakes::FakeReply::with_text("Half of it [{\"tool\": \"echo\"");
  after_text.stream_error = "boom";
  auto only_call = fakes::FakeReply::with_text(" [{\"tool\": \"echo\"");
  only_call.stream_error = "boom";
  auto blank = fakes::FakeReply::with_text("   ");
  blank.stream_error = "boom";
  const Case cases[] = {
      {"error after some text", after_text, "Half of it"},
      {"error after only a call", only_call, "[{\"tool\": \"echo\""},
      {"error after blanks", blank, std::nullopt},
      {"refused at once", fakes::FakeReply::error(401), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    ctx->sessions.lock()->get_mut(sid)->messages.clear();
    fake.push(c.reply);
    auto out = run("go");
    ASSERT_FALSE(out);
    const Json last = rec.stream("ev").back();
    EXPECT_EQ(last["type"], "error");
    EXPECT_EQ(last["error"], out.error());
    EXPECT_FALSE(last.contains("interrupted"));
    const auto msgs = agent::session_messages(*ctx, sid);
    if (c.partial) {
      EXPECT_EQ(last["partial"], *c.partial);
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[1].content, *c.partial);
    } else {
      EXPECT_FALSE(last.contains("partial"));
      EXPECT_EQ(msgs.size(), 1u);
    }
  }
}

TEST_F(Stream, MemoryOnlyRoundAndGuardStop) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "text");
    use(native);
    rec.clear();
    fake.push(fakes::FakeReply::with_tool("add_memory", Json{{"content", "likes tea"}}, "Noted."));
    auto out = run("remember");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(rec.types("ev"),
              (std::vector<std::string>{"round_start", "delta", "usage", "round_tools_starting", "tools", "final"}));
    auto events = rec.stream("ev");
    EXPECT_EQ(events.back()["silent_save"], true);
    const Json& tools = events[events.size() - 2];
    EXPECT_EQ(tools["visible"], "Noted.");
    EXPECT_EQ(tools["calls"][0]["tool"], "add_memory");
    const Json& starting = events[events.size() - 3];
    EXPECT_EQ(starting, (Json{{"count", 1},
                              {"pending", Json::array({{{"summary", ""}, {"tool", "add_memory"}}})},
                              {"type", "round_tools_starting"}}));

    // The guard stops the second round's calls: no tool events for it, the note ends the answer.
    rec.clear();
    ctx->config.lock()->tool_loop_max = 1;
    fake.push(fakes::FakeReply::with_tool("echo", Json{{"i", 1}}, "First."));
    fake.push(fakes::FakeReply::with_tool("echo", Json{{"i", 2}}, "Second."));
    out = run("loop");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(rec.types("ev"), (std::vector<std::string>{"round_start", "delta", "usage", "round_tools_starting",
                                                          "tools", "round_start", "delta", "usage", "final"}));
    events = rec.stream("ev");
    const std::string last = events.back()["messages"].back()["content"];
    EXPECT_NE(last.find("[tool-loop-guard]"), std::string::npos) << last;
    ctx->config.lock()->tool_loop_max = 20;
  }
}

TEST_F(Stream, RefusedStartSendsNothing) {
  auto busy = agent::acquire_turn(state::turn_table(ctx), sid);
  ASSERT_TRUE(busy);
  auto out = run("hello");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), agent::kSessionBusy);
  EXPECT_EQ(agent::chat_turn_stream(ctx, "nope", "hi", {}, "ev").error(), "会话不存在");
  EXPECT_TRUE(rec.stream("ev").empty());
}
