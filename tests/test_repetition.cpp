#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "repetition/repetition.hpp"

using nlohmann::json;

namespace {

std::string tokens(std::string_view text) { return fmt::format("{}", fmt::join(repetition::tokenize(text), "|")); }

}  // namespace

TEST(CallSignature, CanonicalFormOfArguments) {
  struct Case {
    const char* name;
    json args;
    const char* want;
  };
  const Case cases[] = {
      {"read_file", json::parse(R"({"path":"a.txt","limit":10})"), R"(read_file {"limit":10"path":"a.txt"})"},
      {"t", json::object(), "t {}"},
      {"t", json(nullptr), "t null"},
      {"t", json("x"), R"(t "x")"},
      {"t", json::parse(R"([3, {"b":1,"a":2}])"), R"(t [3,{"a":2,"b":1}])"},
      {"t", json::parse(R"({"o":{"z":[1, 2],"a":null}})"), R"(t {"o":{"a":null,"z":[1,2]}})"},
      {"t", json::parse(R"({"路径":"文件.txt"})"), R"(t {"路径":"文件.txt"})"},
      // Keys are quoted with their own escaping.
      {"t", json{{"a\"b\\c", 1}}, R"(t {"a\"b\\c":1})"},
      {"t", json{{"\t\r\n", 1}}, R"(t {"\t\r\n":1})"},
      {"t", json{{std::string("\0", 1), 1}}, R"(t {"\0":1})"},
      {"t", json{{"\x1b\u200b", 1}}, R"(t {"\u{1b}\u{200b}":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(repetition::call_signature(c.name, c.args), c.want) << c.want;
}

TEST(CallSignature, EqualOnlyForEqualArguments) {
  auto sig = [](const char* args) { return repetition::call_signature("run", json::parse(args)); };
  EXPECT_EQ(sig(R"({"a":1,"b":{"y":2,"x":3}})"), sig(R"({"b":{"x":3,"y":2},"a":1})"));
  EXPECT_NE(sig(R"({"a":1})"), sig(R"({"a":"1"})"));
  EXPECT_NE(sig(R"({"a":1})"), sig(R"({"a":1.0})"));
  EXPECT_NE(repetition::call_signature("run", json{{"\\u{1b}", 1}}), repetition::call_signature("run", json{{"\x1b", 1}}));
  EXPECT_NE(repetition::call_signature("a", json::object()), repetition::call_signature("b", json::object()));
}

TEST(Tokenize, KeepsLettersAndDigitsOfWords) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Hello hello HELLO", "Hello|hello|HELLO"},
      {"it's e-mail foo_bar 3.14", "its|email|foobar|314"},
      {"a 1 b2 x", "b2"},
      {"ab😀cd  (ef)\tgh!", "abcd|ef|gh"},
      {"ひらがなです 안녕하세요", "ひらがなです|안녕하세요"},
      {"", ""},
      // Words with Chinese characters go through the search mode, model on; single pieces go.
      {"我来到北京清华大学", "来到|北京|清华|华大|大学|清华大学"},
      {"他来到了网易杭研大厦", "来到|网易|杭研|大厦"},
      {"你好，世界", "你好|世界"},  // fullwidth punctuation vanishes, the sides join first
      {"用AI模型", "AI|模型"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(Tokenize, LeavesOutFencedCode) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"```python\nprint hello\n```", ""},
      {"before\n```\ncode line\n```\nafter", "before|after"},
      {"see ```inline``` here\nnext", "see|inline|here|next"},  // text before the backticks
      {"   ```\nhidden\n   ```\nshown", "shown"},                 // an indented fence counts
      {"\u3000```\nhidden\n```\nshown", "shown"},
      {"ok\r\n```\r\nhidden\r\n```\r\nfine", "ok|fine"},
      {"start\n```\nnever closed\nmore", "start"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(FindRepeat, ReportsTheMostRepeatedToken) {
  using repetition::Counts;
  using Found = std::optional<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(repetition::find_repeat(Counts{{"ok", 3}, {"yes", 3}, {"xy", 2}}, 3), Found({"yes", 3}));
  EXPECT_EQ(repetition::find_repeat(Counts{{"abc", 5}, {"xy", 6}}, 3), Found({"xy", 6}));
  EXPECT_EQ(repetition::find_repeat(Counts{{"ok", 3}, {"yes", 3}, {"xy", 2}}, 4), std::nullopt);
  EXPECT_EQ(repetition::find_repeat(Counts{}, 0), std::nullopt);
  // Length is counted in characters, not bytes: 数据 (two characters, six bytes) loses to abc.
  EXPECT_EQ(repetition::find_repeat(Counts{{"数据库", 4}, {"ab", 4}}, 2), Found({"数据库", 4}));
  EXPECT_EQ(repetition::find_repeat(Counts{{"数据", 4}, {"abc", 4}}, 2), Found({"abc", 4}));
}

TEST(FindRepeat, WorksOnTokenizedReplies) {
  repetition::Counts counts;
  for (auto& t : repetition::tokenize("数据库连接失败。数据库连接失败。数据库连接失败！OK ok")) ++counts[t];
  // 数据, 据库, 数据库, 连接 and 失败 occur three times each; the longest of them is reported.
  EXPECT_EQ(repetition::find_repeat(counts, 3), std::make_optional(std::make_pair(std::string("数据库"), std::size_t{3})));
  EXPECT_EQ(repetition::find_repeat(counts, 4), std::nullopt);
}
