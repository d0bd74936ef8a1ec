// The tool-loop guard and the guard notes of a final answer.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/guards.hpp"

using util::json::Json;

namespace {

ai::NativeToolCall call(std::string name, const char* args) { return {"id", std::move(name), Json::parse(args), {}}; }

}  // namespace

TEST(RoundKey, SameSetOfCalls) {
  const auto a = call("shell", R"({"command":"ls","cwd":"/"})");
  const auto a_reordered = call("shell", R"({"cwd":"/","command":"ls"})");
  const auto b = call("read_file", R"({"path":"x"})");
  struct Case {
    std::vector<ai::NativeToolCall> left, right;
    bool same;
  };
  const Case cases[] = {
      {{a, b}, {b, a}, true},
      {{a, a}, {a}, true},
      {{a}, {a_reordered}, true},
      {{call("t", R"({"n":1})")}, {call("t", R"({"n":1.0})")}, false},
      {{a}, {b}, false},
      {{a, b}, {a}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::round_key(c.left) == agent::round_key(c.right), c.same) << agent::round_key(c.left);
  EXPECT_EQ(agent::round_key({}), "");
  EXPECT_EQ(agent::round_key(std::vector{b, a}), R"(read_file {"path":"x"};shell {"command":"ls""cwd":"/"})");
}

TEST(LoopGuard, RoundsAndRepeats) {
  const auto a = call("shell", R"({"command":"ls"})");
  const auto b = call("shell", R"({"command":"pwd"})");
  const auto c = call("shell", R"({"command":"id"})");
  struct Step {
    std::vector<ai::NativeToolCall> calls;
    bool stops;
  };
  struct Case {
    const char* what;
    uint32_t limit;
    std::vector<Step> steps;
    uint64_t rounds, repeats;
  };
  const Case cases[] = {
      {"limit 2, a different call every round", 2, {{{a}, false}, {{b}, false}, {{c}, true}}, 2, 0},
      {"no limit, the same call three rounds in a row", 0, {{{a}, false}, {{a}, false}, {{a}, true}}, 2, 2},
      {"a round without calls resets the repeats", 0, {{{a}, false}, {{a}, false}, {{}, false}, {{a}, false}}, 3, 0},
      {"the same set in another order repeats", 0, {{{a, b}, false}, {{b, a}, false}, {{a, b, a}, true}}, 2, 2},
      // A plain answer after the last allowed tool round is a normal finish.
      {"an answer without calls at the limit", 2, {{{a}, false}, {{b}, false}, {{}, false}}, 2, 0},
      {"default limit", 20, {}, 0, 0},
  };
  for (const auto& k : cases) {
    agent::LoopGuard guard;
    for (std::size_t i = 0; i < k.steps.size(); ++i)
      EXPECT_EQ(guard.decide(k.steps[i].calls, k.limit), k.steps[i].stops) << k.what << ", round " << i + 1;
    EXPECT_EQ(guard.tool_rounds, k.rounds) << k.what;
    EXPECT_EQ(guard.repeats, k.repeats) << k.what;
  }
  agent::LoopGuard guard;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(guard.decide(std::vector{call("t", fmt::format("[{}]", i).c_str())}, 20));
  EXPECT_TRUE(guard.decide(std::vector{a}, 20));
}

TEST(GuardSuffix, Notes) {
  struct Case {
    const char* what;
    std::string text;
    bool stopped;
    uint64_t rounds;
    uint32_t limit;
    uint64_t repeats;
    uint32_t word_max;
    std::string want;
  };
  const std::string loop2 = "[tool-loop-guard] stopped after 2 tool rounds (limit 2).";
  const Case cases[] = {
      {"nothing to add", "All done.", false, 3, 20, 0, 20, "All done."},
      {"round limit after text", "Partial.", true, 2, 2, 0, 0, "Partial.\n\n" + loop2},
      {"round limit alone for a blank text", " \n", true, 2, 2, 0, 0, loop2},
      {"repeated calls", "x", true, 2, 0, 2, 0,
       "x\n\n[tool-loop-guard] stopped: the same tool calls repeated 3 consecutive rounds with identical arguments "
       "(rounds used 2/0)."},
      {"one repeat is still the round note", "x", true, 5, 5, 1, 0,
       "x\n\n[tool-loop-guard] stopped after 5 tool rounds (limit 5)."},
      {"the most repeated word", "alpha alpha alpha alpha beta beta beta", false, 0, 0, 0, 3,
       "alpha alpha alpha alpha beta beta beta\n\n[repetition-guard] word \"alpha\" repeated 4 times (limit 3); "
       "auto-continue paused."},
      {"case counts, one-character words never do", "Word word word a a a a", false, 0, 0, 0, 3, "Word word word a a a a"},
      {"words in fenced code do not count", "```\nloop loop loop loop\n```\nfine", false, 0, 0, 0, 3,
       "```\nloop loop loop loop\n```\nfine"},
      {"guard off", "same same same same", false, 0, 0, 0, 0, "same same same same"},
      {"a repeated Chinese word", "你好你好你好你好", false, 0, 0, 0, 3,
       "你好你好你好你好\n\n[repetition-guard] word \"你好\" repeated 4 times (limit 3); auto-continue paused."},
      {"kana stays one token", "ありがとう ありがとう", false, 0, 0, 0, 2,
       "ありがとう ありがとう\n\n[repetition-guard] word \"ありがとう\" repeated 2 times (limit 2); auto-continue paused."},
      // The repetition count sees the tool-loop note as well.
      {"both notes, tool-loop first", "One tool call.", true, 2, 2, 0, 2,
       "One tool call.\n\n" + loop2 +
           "\n\n[repetition-guard] word \"tool\" repeated 2 times (limit 2); auto-continue paused."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::guard_suffix(c.text, c.stopped, c.rounds, c.limit, c.repeats, c.word_max), c.want) << c.what;

  EXPECT_TRUE(agent::has_guard_note("ok\n\n" + loop2));
  EXPECT_TRUE(agent::has_guard_note("[repetition-guard] word"));
  EXPECT_FALSE(agent::has_guard_note("tool-loop-guard"));
}
