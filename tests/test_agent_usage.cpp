// Usage per round, the history window and the rebuilt model context of a session.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "worker/state.hpp"
#include "agent/history.hpp"
#include "agent/usage.hpp"
#include "ai/tool_listing.hpp"
#include "events/bus.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "config/config.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "worker/bridge.hpp"

using util::json::Json;

TEST(HitRate, ThreeDecimals) {
  struct Case {
    uint64_t read, prompt;
    double want;
  };
  const Case cases[] = {
      {333, 1000, 0.333}, {1, 2, 0.5}, {2, 3, 0.667}, {0, 0, 0.0}, {5, 0, 0.0},
      {1, 8, 0.125},  // exactly representable: stays
      {3, 2, 1.5},    // cache reads counted outside the prompt
      {1, 2000, 0.001}, {1, 2001, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(agent::hit_rate(c.read, c.prompt), c.want) << c.read << "/" << c.prompt;
  EXPECT_EQ(Json(agent::hit_rate(333, 1000)).dump(), "0.333");
}

TEST(RecordAndPayload, TotalsAndSync) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  auto sub = ctx->events.subscribe_all([&](const std::string& n, const Json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(n, p);
  });

  // The main process keeps its own counters and sends nothing.
  auto usage = agent::record_and_payload(*ctx, "s", {1000, 300, 50, 20, false});
  EXPECT_EQ(usage.dump(),
            R"({"cache_known":false,"cache_read_tokens":300,"cache_write_tokens":50,"completion_tokens":20,)"
            R"("hit_rate":0.3,"prompt_tokens":1000,"requests":1})");
  usage = agent::record_and_payload(*ctx, "s", {0, 33, 0, 0, true});  // no prompt, no completion: not counted
  EXPECT_EQ(usage["requests"], 1);
  EXPECT_EQ(usage["cache_known"], false);
  usage = agent::record_and_payload(*ctx, "s", {0, 33, 0, 5, true});
  EXPECT_EQ(usage["requests"], 2);
  EXPECT_EQ(usage["cache_read_tokens"], 333);
  EXPECT_EQ(usage["hit_rate"], 0.333);
  EXPECT_EQ(usage["cache_known"], true);
  usage = agent::record_and_payload(*ctx, "s", {10, 0, 0, 1, false});
  EXPECT_EQ(usage["cache_known"], true);  // stays once known
  EXPECT_EQ(agent::record_and_payload(*ctx, "other", {})["requests"], 0);
  EXPECT_TRUE(events.empty());

  // Inside the worker the round's own figures go to the host's queue, also for a round that adds
  // nothing; they pass neither the bus nor the worker's last-event stamp.
  ctx->role = state::Role::Worker;
  auto queue = std::make_shared<worker::EventQueue>();
  ctx->worker.queue.set(queue);
  agent::record_and_payload(*ctx, "w", {0, 0, 0, 0, true});
  agent::record_and_payload(*ctx, "w", {7, 1, 2, 3, false});
  sub.unsubscribe();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(ctx->worker.last_emit.get().has_value());
  ASSERT_EQ(queue->size(), 2u);
  auto first = queue->try_recv();
  auto second = queue->try_recv();
  EXPECT_EQ(first->name, "usage-sync");
  EXPECT_EQ(first->payload,
            R"({"cache_known":true,"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,)"
            R"("prompt_tokens":0,"session":"w"})");
  EXPECT_EQ(second->payload,
            R"({"cache_known":false,"cache_read_tokens":1,"cache_write_tokens":2,"completion_tokens":3,)"
            R"("prompt_tokens":7,"session":"w"})");
}

TEST(OptThinking, Trimmed) {
  EXPECT_EQ(agent::opt_thinking(" \n\n \t"), std::nullopt);
  EXPECT_EQ(agent::opt_thinking(""), std::nullopt);
  EXPECT_EQ(agent::opt_thinking("\n\n先想一想\n  second line \n\n"), "先想一想\n  second line");
  agent::ThinkingBuffer buffer;
  buffer.lock()->append("\n step ");
  EXPECT_EQ(agent::opt_thinking(buffer), "step");
}

namespace {

std::vector<ai::ChatMessage> numbered(std::size_t n) {
  std::vector<ai::ChatMessage> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(ai::ChatMessage::user(std::to_string(i)));
  return out;
}

}  // namespace

TEST(HistoryWindow, StartMovesInStepsOfEight) {
  struct Case {
    std::size_t n, start;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {96, 0}, {97, 8}, {103, 8}, {104, 8}, {105, 16}, {112, 16}, {113, 24}, {200, 104}};
  for (const auto& c : cases) {
    const auto all = numbered(c.n);
    const auto window = agent::history_window(all);
    EXPECT_EQ(window.size(), c.n - c.start) << c.n;
    if (!window.empty()) {
      EXPECT_EQ(window.data(), all.data() + c.start) << c.n;  // a view, not a copy
      EXPECT_EQ(&window.back(), &all.back());
    }
    if (c.n > 96) {
      EXPECT_GE(window.size(), 89u);
      EXPECT_LE(window.size(), 96u);
    }
  }
  // Appending from 97 to 104 keeps the front of the window; the 105th moves it by eight.
  for (std::size_t n = 97; n <= 104; ++n) EXPECT_EQ(agent::history_window_start(n), 8u) << n;
  EXPECT_EQ(agent::history_window_start(105), 16u);
}

namespace {

struct Context : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  void SetUp() override {
    ctx->tools.lock()->clear();  // one tool of its own, without the built-in table
    registry::ToolDef probe;
    probe.id = "tool-1";
    probe.name = "probe";
    probe.description = "a tool offered to the model";
    probe.parameters = Json{{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}};
    probe.kind = registry::kind::Script{"return 1"};
    ctx->tools.lock()->push_back(std::move(probe));
  }

  std::string add_session(std::size_t messages) {
    auto s = session::Session::make("t");
    for (auto& m : numbered(messages)) {
      m.thinking = "hidden";
      m.diagram = Json{{"d", 1}};
      m.tool_calls.push_back({"shell", Json{{"command", "ls"}}, true, Json("ok")});
      s.messages.push_back(std::move(m));
    }
    std::string id = s.id;
    ctx->sessions.lock()->sessions.push_back(std::move(s));
    return id;
  }
};

}  // namespace

TEST_F(Context, LastTwentyFourMessagesAfterTheSystemPrompt) {
  struct Case {
    std::size_t stored, sent;
  };
  for (const Case c : {Case{5, 5}, Case{24, 24}, Case{150, 24}}) {
    const std::string id = add_session(c.stored);
    auto built = agent::build_context(*ctx, id);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->messages.size(), c.sent + 1);
    const auto& system = built->messages.front();
    EXPECT_EQ(system.role, "system");
    EXPECT_FALSE(system.content.empty());
    EXPECT_FALSE(system.ts);
    for (std::size_t i = 1; i < built->messages.size(); ++i) {
      const auto& m = built->messages[i];
      EXPECT_EQ(m.content, std::to_string(c.stored - c.sent + i - 1));
      EXPECT_EQ(m.role, "user");
      ASSERT_EQ(m.tool_calls.size(), 1u);
      EXPECT_FALSE(m.thinking || m.ts || m.diagram);
    }
    EXPECT_EQ(built->tools, ai::tools_manifest(*ctx));
    ASSERT_EQ(built->tools.size(), 1u);
    EXPECT_EQ(built->tools[0]["name"], "probe");
  }
}

TEST_F(Context, EmptyIdMeansTheActiveSession) {
  const std::string id = add_session(3);
  ctx->sessions.lock()->active = id;
  auto built = agent::build_context(*ctx, "");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->messages.size(), 4u);

  EXPECT_EQ(agent::build_context(*ctx, "no-such-session").error(), "会话不存在");
  // An active id that names no session is not replaced by another session.
  ctx->sessions.lock()->active = "gone";
  EXPECT_EQ(agent::build_context(*ctx, "").error(), "会话不存在");
}

TEST_F(Context, CompatibilityModeSelectsTheTextProtocolPrompt) {
  const std::string id = add_session(1);
  const auto native = agent::build_context(*ctx, id)->messages.front().content;
  ctx->config.lock()->compat_mode = true;
  const auto text = agent::build_context(*ctx, id)->messages.front().content;
  EXPECT_NE(native, text);
  EXPECT_NE(text.find("\"tool\""), std::string::npos);
}
