// The text tool protocol: finding calls in a reply, their canonical shape, and the visible text.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "agent/reply.hpp"
#include "agent/text_calls.hpp"
#include "util/utf8.hpp"

using util::json::Json;

namespace {

// The calls as compact JSON, or "none".
std::string calls_of(std::string_view reply) {
  auto calls = agent::parse_tool_calls(reply);
  if (!calls) return "none";
  return Json(*calls).dump();
}

}  // namespace

TEST(ParseToolCalls, ShapesAndPlaces) {
  struct Case {
    const char* what;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"the protocol's own array", R"([{"tool":"shell","params":{"command":"ls"}}])",
       R"([{"params":{"command":"ls"},"tool":"shell"}])"},
      {"fenced array after prose", "I will look.\n```json\n[{\"tool\":\"read_file\",\"params\":{\"path\":\"a\"}}]\n```",
       R"([{"params":{"path":"a"},"tool":"read_file"}])"},
      {"name and arguments as a JSON string", R"({"name":"shell","arguments":"{\"command\":\"ls\"}"})",
       R"([{"params":{"command":"ls"},"tool":"shell"}])"},
      {"wrapped function with a padded name", R"({"function":{"name":"  shell ","arguments":{"command":"ls"}}})",
       R"([{"params":{"command":"ls"},"tool":"shell"}])"},
      {"an array with a call and a number", R"([{"tool":"a","params":{}}, 5])", R"([{"params":{},"tool":"a"}])"},
      {"an array without calls falls through to the objects", R"([{"name":"x"}] then {"tool":"b"})",
       R"([{"params":{},"tool":"b"}])"},
      {"a call in an array and one outside it", R"([{"tool":"a"}] and later {"tool":"b"})",
       R"([{"params":{},"tool":"a"}])"},
      {"two arrays with prose between", R"([{"tool":"a"}] and [{"tool":"b"}])",
       R"([{"params":{},"tool":"a"},{"params":{},"tool":"b"}])"},
      {"braces, escaped quotes and a trailing backslash in strings",
       R"(run {"tool":"shell","params":{"command":"echo \"}{\" \\"}} now)",
       R"([{"params":{"command":"echo \"}{\" \\"},"tool":"shell"}])"},
      {"a call nested in another call's params", R"({"tool":"sub_agent","params":{"then":{"tool":"shell"}}})",
       R"([{"params":{"then":{"tool":"shell"}},"tool":"sub_agent"}])"},
      {"a brace pair that is not JSON before a call", R"(use {braces} here {"tool":"a","params":{"x":1}})",
       R"([{"params":{"x":1},"tool":"a"}])"},
      {"a lone brace before a call stops the object search", R"(a lone { and then {"tool":"a"})", "none"},
      {"only a name is no call", R"({"name":"shell"})", "none"},
      {"a blank tool is no call", R"([{"tool":"  ","params":{}}])", "none"},
      {"prose only", "Nothing to do here. It's done.", "none"},
      // Repairs.
      {"curly double quotes", "[{\u201Ctool\u201D: \u201Cshell\u201D, \u201Cparams\u201D: {\u201Ccommand\u201D: "
                              "\u201Cls\u201D}}]",
       R"([{"params":{"command":"ls"},"tool":"shell"}])"},
      {"curly single quotes", "{\u2018tool\u2019: \u2018shell\u2019, \u2018params\u2019: {}}",
       R"([{"params":{},"tool":"shell"}])"},
      {"full-width colon and comma", "{\"tool\"\uFF1A\"a\"\uFF0C\"params\"\uFF1A{\"x\"\uFF1A1}}",
       R"([{"params":{"x":1},"tool":"a"}])"},
      {"trailing commas with white space", "[{\"tool\":\"a\",\"params\":{\"x\":1, \n},  }, ]",
       R"([{"params":{"x":1},"tool":"a"}])"},
      {"apostrophe-quoted keys and strings", R"([{'tool': 'shell', 'params': {'command': 'ls'}}])",
       R"([{"params":{"command":"ls"},"tool":"shell"}])"},
      {"contractions around a repaired call",
       "I'll check it, don't worry: [{\u201Ctool\u201D: \u201Cread_file\u201D, \u201Cparams\u201D: {\u201Cpath\u201D: "
       "\u201Ca.txt\u201D,}}] That's all.",
       R"([{"params":{"path":"a.txt"},"tool":"read_file"}])"},
      {"a contraction and apostrophe JSON", R"(Here's the call: {'tool': 'read_file', 'params': {'path': 'a.txt',}})",
       R"([{"params":{"path":"a.txt"},"tool":"read_file"}])"},
      {"an unbalanced repair gives no candidate", "[{\u201Ctool\u201D: \u201Cshell\u201D", "none"},
      {"Chinese prose around a call", "好的，我来看看。\n[{\"tool\":\"read_file\",\"params\":{\"path\":\"说明.md\"}}]\n稍等。",
       R"([{"params":{"path":"说明.md"},"tool":"read_file"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(calls_of(c.reply), c.want) << c.what;
}

TEST(ParseToolCalls, RepairedCopy) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"{\u201Ca\u201D\uFF1A1\uFF0C}", R"({"a":1})"},
      // Full-width punctuation inside strings stays.
      {"{\"a\uFF1A\": \"x\uFF0C\u201Cy\u201D\"}", "{\"a\uFF1A\": \"x\uFF0C\u201Cy\u201D\"}"},
      // A contraction in prose is copied; an apostrophe after ':' opens a string.
      {"it's {'a': 'b'}", R"(it's {"a": "b"})"},
      {"{\"a\": [1, 2,\u3000]}", "{\"a\": [1, 2\u3000]}"},
      {"a comma at the end,", "a comma at the end,"},
      {"{\u201Copen", std::nullopt},
      {"{'never closed", std::nullopt},
      {"]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::repair_tool_json(c.in), c.want) << c.in;
}

TEST(NormalizeToolCall, AcceptedShapes) {
  struct Case {
    const char* value;
    const char* want;  // {"params":..,"tool":..} or "none"
  };
  const Case cases[] = {
      {R"({"tool":"a","params":{"x":1}})", R"({"params":{"x":1},"tool":"a"})"},
      {R"({"tool":"a"})", R"({"params":{},"tool":"a"})"},
      {R"({"name":"a","arguments":{"x":1}})", R"({"params":{"x":1},"tool":"a"})"},
      {R"({"tool":"a","arguments":{"x":1}})", R"({"params":{"x":1},"tool":"a"})"},
      {R"({"function":{"name":"a","arguments":"{\"x\":1}"}})", R"({"params":{"x":1},"tool":"a"})"},
      {R"({"name":"a","arguments":"not json"})", R"({"params":{"input":"not json"},"tool":"a"})"},
      {R"({"name":"a","arguments":"[1,2]"})", R"({"params":{"input":"[1,2]"},"tool":"a"})"},
      {R"({"name":"a","arguments":null})", R"({"params":{},"tool":"a"})"},
      {R"({"tool":"a","params":null,"arguments":{"x":1}})", R"({"params":{},"tool":"a"})"},
      {R"({"tool":"a","params":[1]})", R"({"params":[1],"tool":"a"})"},
      {R"({"tool":"a","params":7})", R"({"params":7,"tool":"a"})"},
      {R"({"tool":"\t a \n"})", R"({"params":{},"tool":"a"})"},
      // "tool" is present, so it decides even though "name" would do.
      {R"({"tool":5,"name":"a"})", "none"},
      {R"({"tool":"   "})", "none"},
      {R"({"name":"a"})", "none"},
      {R"({"params":{"x":1}})", "none"},
      {R"({"function":"a"})", "none"},
      {R"({"function":{"name":7}})", "none"},
      {R"(["tool"])", "none"},
      {R"("tool")", "none"},
  };
  for (const auto& c : cases) {
    auto got = agent::normalize_calls(std::vector<Json>{Json::parse(c.value)});
    EXPECT_EQ(got.empty() ? "none" : got.front().dump(), c.want) << c.value;
  }
}

TEST(NormalizeCalls, DropsBadElementsOneByOne) {
  const auto in = Json::parse(R"([{"tool":"a"}, {"tool":""}, 3, {"name":"b","arguments":"{}"}, {"tool":null}])");
  const std::vector<Json> values(in.begin(), in.end());
  EXPECT_EQ(Json(agent::normalize_calls(values)).dump(), R"([{"params":{},"tool":"a"},{"params":{},"tool":"b"}])");
  EXPECT_TRUE(agent::normalize_calls(std::vector<Json>{Json(1), Json::object()}).empty());
}

TEST(TextCallsToNative, IdsByPosition) {
  const auto calls =
      Json::parse(R"([{"tool":"a","params":{"x":1}}, {"tool":"b","params":[2]}, {"params":{}}, {"tool":3}])");
  const std::vector<Json> list(calls.begin(), calls.end());
  const auto native = agent::text_calls_to_native(list);
  ASSERT_EQ(native.size(), 4u);
  const char* ids[] = {"txt-0", "txt-1", "txt-2", "txt-3"};
  const char* names[] = {"a", "b", "", ""};
  const char* args[] = {R"({"x":1})", "[2]", "{}", "{}"};
  for (std::size_t i = 0; i < native.size(); ++i) {
    EXPECT_EQ(native[i].id, ids[i]);
    EXPECT_EQ(native[i].name, names[i]);
    EXPECT_EQ(native[i].arguments.dump(), args[i]);
    EXPECT_FALSE(native[i].invalid_arguments);
  }
  // A further round starts again at txt-0.
  EXPECT_EQ(agent::text_calls_to_native(std::span(list).subspan(2)).front().id, "txt-0");
}

TEST(FindToolObjects, SpansAndStops) {
  const std::string text = R"(x {"tool":"a"} {"not":"call"} {"tool":"b","params":{"tool":"inner"}} {)";
  const auto found = agent::find_tool_objects(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), R"({"tool":"a"})");
  EXPECT_EQ(found[1].value.dump(), R"({"params":{"tool":"inner"},"tool":"b"})");
  EXPECT_EQ(found[1].end, text.size() - 2);
}

TEST(FindUnterminatedToolJson, Offsets) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> want;
  };
  const std::string cut_in_array = "Let me write it.\n[ {\"tool\":\"write_file\",\"params\":{\"content\":\"abc";
  const Case cases[] = {
      {"cut inside string arguments of an array element", cut_in_array, cut_in_array.find('[')},
      {"cut after an open brace", R"(ok {"tool":"a","params":{)", 3},
      {"a complete call", R"([{"tool":"a","params":{}}])", std::nullopt},
      // Only what follows the last complete call counts: a stray brace in later prose is prose.
      {"a complete call then prose with a stray brace", R"({"tool":"a","params":{}} then { in prose)", std::nullopt},
      {"a complete call with a call nested in it", R"({"tool":"a","params":{"x":{"tool":"b"}}} and {)", std::nullopt},
      {"a complete call then an unfinished one", R"({"tool":"a"} {"tool":"b","params":{"x":"1)", 13},
      {"an unfinished call around a complete non-call", R"(go {"tool":"a","params":{"c":"x = {"tool": 1})", 3},
      {"a blank after the brace", R"({ "tool":"a","params":{)", std::nullopt},
      {"no call at all", "just { prose", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::find_unterminated_tool_json(c.text), c.want) << c.what;
}

TEST(StripThinkBlocks, Tags) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a<think>plan</think>b", "ab"},
      {"<think>x</think> one <think>y</think> two ", " one  two "},
      {"before</think>after", "beforeafter"},
      {"text <think>never closed", "text "},
      {"a</think>b<think>c</think>d", "abd"},
      {"<think>a<think>b</think>c", "c"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::strip_think_blocks(c.in), c.want) << c.in;
}

TEST(StripToolJson, VisibleText) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a reply that is one array of calls", R"(  [{"tool":"a","params":{}}]  )", ""},
      {"an array of calls in curly quotes", "[{\u201Ctool\u201D: \u201Ca\u201D}]", ""},
      {"fenced array after prose", "I will look.\n```json\n[{\"tool\":\"read_file\",\"params\":{\"path\":\"a\"}}]\n```",
       "I will look."},
      // Bracketed prose is prose.
      {"prose in brackets", "[1] see the notes [2]", "[1] see the notes [2]"},
      {"cut inside an array element", "Writing now.\n[{\"tool\":\"write_file\",\"params\":{\"content\":\"ab",
       "Writing now."},
      {"a complete call then prose with a stray brace", "Done {\"tool\":\"a\"} — the set {x is open",
       "Done  — the set {x is open"},
      {"tool-call tags and leftover brackets",
       "Step one.\n<tool_call>\n[\n{\"tool\":\"a\"},\n{\"tool\":\"b\"}\n],\n</tool_call>\n\n\n\nStep two.",
       "Step one.\n\nStep two."},
      // The answer's own lines stay as written; only the ends are trimmed.
      {"blank lines at the start and in runs", "\n\n  \nA\n\n\n\nB\n\n", "A\n\n\n\nB"},
      {"indentation kept, CRLF becomes LF", "A\r\n    indented\r\n\tB", "A\n    indented\n\tB"},
      {"a code block stays whole", "Code:\n```python\nprint(1)\n```\nend", "Code:\n```python\nprint(1)\n```\nend"},
      {"a code block, then a fenced call",
       "Here:\n```python\nprint(1)\n```\n\n```json\n[{\"tool\":\"a\",\"params\":{}}]\n```\n\nDone.",
       "Here:\n```python\nprint(1)\n```\n\nDone."},
      {"a code block, then a bare call", "```sh\nls\n```\n[{\"tool\":\"a\"}]", "```sh\nls\n```"},
      {"a fenced call cut off", "Writing now.\n```json\n[{\"tool\":\"write_file\",\"params\":{\"content\":\"ab",
       "Writing now."},
      {"bracket lines of the answer's own", "Matrix:\n[\n  1, 2\n]\n\n[{\"tool\":\"a\"}]\nend",
       "Matrix:\n[\n  1, 2\n]\n\nend"},
      {"a call inside a line", "Call {\"tool\":\"a\"} now\n```\ncode\n```", "Call  now\n```\ncode\n```"},
      // A tag line that wraps no call read here is the answer's own.
      {"a tag line around no call", "x\n<function_call name=\"a\">\ny", "x\n<function_call name=\"a\">\ny"},
      {"an empty call array", " [ ] ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::strip_tool_json(c.in), c.want) << c.what;
  EXPECT_EQ(agent::visible_text("<think>hmm</think>[{\"tool\":\"a\"}]"), "");
}

TEST(LooksTruncated, Rules) {
  struct Case {
    std::string reply;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {" \n\t", true},
      {"Done.", false},
      {std::string("Half an answer") + std::string(agent::kTruncationNotice), true},
      {std::string(agent::kTruncationNotice) + " and more text.", true},
      {"<think>only reasoning</think>", true},
      {"<think>reasoning</think> The answer is 4.", false},
      {"Some text <think>still thinking", true},
      {"The steps are:", true},
      {"The steps are:  \n\n", true},
      {"下面是步骤：", true},
      {"And then\u2026", true},
      {"And then...", true},
      {"And then..", false},
      {"Finished.", false},
      {"完成了。", false},
      {"```python\nprint(1)", true},
      {"```python\nprint(1)\n```", false},
      {"```\na\n```\n```", true},
      {"text\n   ```indented fence", true},
      {"[{\"tool\":\"write_file\",\"params\":{\"content\":\"abc", true},
      {"[{\"tool\":\"write_file\",\"params\":{\"content\":\"abc\"}}]", false},
      {"{\"tool\":\"a\",\"params\":{}} and a stray { in prose", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::looks_truncated(c.reply), c.want) << c.reply;
}

TEST(ToolSummary, ArgumentByToolName) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"shell", R"({"command":"ls -la"})", "ls -la"},
      {"shell", R"({"command":5})", ""},
      {"plan", R"({"goal":"ship it"})", "ship it"},
      {"edit", R"({"path":"/a/b.txt","old":"x"})", "/a/b.txt"},
      {"write_file", R"({"path":"c.md"})", "c.md"},
      {"send_file", R"({"path":"d.pdf"})", "d.pdf"},
      {"view_image", R"({"path":"e.png"})", "e.png"},
      {"read_file", R"({"path":"a.txt"})", ""},
      {"shell", R"(["ls"])", ""},
      {"shell", R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::tool_summary(c.name, Json::parse(c.args)), c.want) << c.name << c.args;
  const std::string long_cmd(5000, 'x');
  EXPECT_EQ(agent::tool_summary("shell", Json{{"command", long_cmd}}), long_cmd);
}

namespace {

bool on_boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

// A model reply assembled from pieces that models write, in random order.
std::string random_reply(std::mt19937& rng) {
  static const char* const pieces[] = {
      "好的，我来处理。",
      "I'll check that, don't worry. ",
      "Here's the plan:\n",
      "```json\n",
      "\n```\n",
      "[",
      "]",
      "{\"tool\":\"shell\",\"params\":{\"command\":\"ls -la /tmp\"}}",
      "{\"tool\":\"write_file\",\"params\":{\"path\":\"说明.md\",\"content\":\"第一行\\n第二行 \\\"引号\\\" {括号}\"}}",
      "{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\"}\"}",
      "{\"function\":{\"name\":\" plan \",\"arguments\":{\"goal\":\"目标\"}}}",
      "[{\u201Ctool\u201D\uFF1A\u201Cshell\u201D\uFF0C\u201Cparams\u201D\uFF1A{\u201Ccommand\u201D\uFF1A\u201Cpwd\u201D}}]",
      "{'tool': 'read_file', 'params': {'path': 'x',}}",
      ", ",
      "\uFF0C",
      "<think>先想一想 {\"tool\"</think>",
      "<think>",
      "</think>",
      "{",
      "}",
      "\"",
      "\\",
      "'",
      "\u2019",
      "\n\n",
      "<tool_call>\n",
      "\n</tool_call>",
      "…",
      "：",
      "emoji 😀 and ünïcödé ",
      "（回复因达到最大输出长度被截断，可回复“继续”）",
  };
  constexpr std::size_t n = sizeof(pieces) / sizeof(pieces[0]);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1), len(0, 14);
  std::string out;
  for (std::size_t k = len(rng); k > 0; --k) out += pieces[pick(rng)];
  return out;
}

// The invariants every reader keeps on any reply.
void check_reply(std::string_view reply) {
  SCOPED_TRACE(testing::Message() << "reply: " << reply);
  const bool valid = util::is_valid_utf8(reply);

  if (auto calls = agent::parse_tool_calls(reply)) {
    ASSERT_FALSE(calls->empty());
    for (const auto& c : *calls) {
      ASSERT_TRUE(c.is_object());
      ASSERT_EQ(c.size(), 2u);
      ASSERT_TRUE(c["tool"].is_string());
      const auto& name = c["tool"].get_ref<const std::string&>();
      ASSERT_FALSE(name.empty());
      ASSERT_EQ(util::trim(name), name);
      ASSERT_FALSE(c["params"].is_null() || c["params"].is_string());
    }
    const auto native = agent::text_calls_to_native(*calls);
    ASSERT_EQ(native.size(), calls->size());
    for (std::size_t i = 0; i < native.size(); ++i) ASSERT_EQ(native[i].id, "txt-" + std::to_string(i));
  }

  std::size_t previous_end = 0;
  for (const auto& found : agent::find_tool_objects(reply)) {
    ASSERT_LE(previous_end, found.start);
    ASSERT_LT(found.start, found.end);
    ASSERT_LE(found.end, reply.size());
    ASSERT_TRUE(!valid || (on_boundary(reply, found.start) && on_boundary(reply, found.end)));
    previous_end = found.end;
  }
  if (auto cut = agent::find_unterminated_tool_json(reply)) {
    ASSERT_LT(*cut, reply.size());
    ASSERT_TRUE(!valid || on_boundary(reply, *cut));
  }
  const std::string visible = agent::visible_text(reply);
  const std::string thoughtless = agent::strip_think_blocks(reply);
  if (auto repaired = agent::repair_tool_json(reply); repaired && valid) {
    ASSERT_TRUE(util::is_valid_utf8(*repaired));
  }
  if (valid) {
    ASSERT_TRUE(util::is_valid_utf8(visible));
    ASSERT_TRUE(util::is_valid_utf8(thoughtless));
  }
  (void)agent::looks_truncated(reply);
}

}  // namespace

// Random replies, and every prefix of them that a stream could have been cut at, keep the
// readers' invariants; cuts in the middle of a character must not crash them either.
TEST(TextProtocolRandomised, RandomAndTruncatedReplies) {
  std::mt19937 rng(20240611);
  int with_calls = 0, unfinished = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string reply = random_reply(rng);
    with_calls += agent::parse_tool_calls(reply).has_value();
    unfinished += agent::find_unterminated_tool_json(reply).has_value();
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
      if (on_boundary(reply, cut)) check_reply(std::string_view(reply).substr(0, cut));
      else if (cut % 7 == 0) check_reply(std::string_view(reply).substr(0, cut));  // a split character
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  // The generator reaches both the readers' finds and their cut-offs.
  EXPECT_GT(with_calls, 100);
  EXPECT_GT(unfinished, 30);
}

TEST(TextProtocolRandomised, DeepNestingIsNotReadAsJson) {
  const std::string deep = "{\"tool\":\"a\",\"params\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(agent::parse_tool_calls(deep));
  EXPECT_FALSE(agent::parse_tool_calls("[" + deep + "]"));
  (void)agent::visible_text(deep);
  (void)agent::looks_truncated(deep);
}
