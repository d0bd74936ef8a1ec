#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/memory_index.hpp"
#include "segmenter/segmenter.hpp"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string words(std::string_view content) { return fmt::format("{}", fmt::join(ai::memory_words(content), "|")); }

// Labels of memories given newest first, as the index assigns them.
std::vector<std::string> lines(const Entries& entries) { return ai::memory_index_lines(entries); }

std::string label_of(const std::string& content) {
  const auto l = lines({{"1", content}});
  const std::string& line = l.at(0);
  return line.substr(8, line.size() - 8 - 4);  // between "- about " and " [1]"
}

}  // namespace

TEST(MemoryIndex, WorkedExample) {
  // The pieces of the example's dictionary, given directly: the words are ['咖啡'] and
  // ['咖啡', '楼下'], so 咖啡 occurs twice.
  const std::vector<std::string> w3 = {"咖啡"}, w2 = {"咖啡", "楼下"};
  const ai::WordCounts counts = {{"咖啡", 2}, {"楼下", 1}};
  EXPECT_EQ(ai::topic_label(w3, counts, "fact: 咖啡要少糖。早上一杯"), "咖啡");
  EXPECT_EQ(ai::topic_label(w2, counts, "咖啡店在楼下"), "咖啡楼下");

  // The same through the real dictionary, with a second memory that it cuts the same way.
  EXPECT_EQ(words("fact: 咖啡要少糖。早上一杯"), "咖啡");
  EXPECT_EQ(lines({{"3", "fact: 咖啡要少糖。早上一杯"}, {"2", "咖啡在楼下"}}),
            (std::vector<std::string>{"- about 咖啡 [3]", "- about 咖啡楼下 [2]"}));
}

TEST(MemoryIndex, NoMemoriesNoLines) { EXPECT_TRUE(lines({}).empty()); }

TEST(MemoryIndex, WordsOfTheFirstClause) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"fact: 咖啡要少糖", "咖啡"},
      {"咖啡要少糖", "咖啡"},
      {"  \n summary:\t 咖啡要少糖", "咖啡"},  // whitespace before and after the prefix
      {"Fact: 咖啡", "Fact"},                 // prefixes are case-sensitive; the colon ends the clause
      {"note:fact: 咖啡", "fact"},            // only one prefix is removed
      {"raw:", ""},
      {"我们喜欢咖啡，然后喝茶", "咖啡"},  // stop words go, and so does everything after the comma
      {"用户经常使用Python写脚本", "Python|脚本"},
      {"2024 2024-01-01 V2 V2-1 vv1 vv V2beta python3 1-x", "V2beta|python3|1-x"},
      {"数据和数据", "数据|数据"},
      {"line one\nline two", "line|one"},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.content), c.want) << c.content;
}

TEST(MemoryIndex, LabelsAndFallbacks) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"Fact: 咖啡", "Fact"},
      {"2024.05.01 搬家", "2024"},            // the first clause is a number: fall back to the text
      {"summary: 我们可以", "summary"},       // only stop words: the fallback keeps the prefix
      {"   \t ", "未命名"},
      {"。咖啡", "未命名"},
      {"", "未命名"},
      {"internationalization is hard", "ishard"},
      {"internationalization, ok", "internationa"},  // 20 characters: the first 12 of the clause
      {"in dark", "indark"},
      {"ab cd", "abcd"},                   // equal keys keep text order
      {"数据和数据", "数据数据"},          // repeated within one memory counts twice
      {"zz yy xx", "zzyy"},                // stops growing at 4 characters
  };
  for (const auto& c : cases) EXPECT_EQ(label_of(c.content), c.want) << c.content;
}

TEST(MemoryIndex, RecurringWordsComeFirstAndLimitTheLabel) {
  // 'longerword' recurs, 'xy' does not: the recurring word leads although it is longer.
  EXPECT_EQ(lines({{"a", "xy longerword"}, {"b", "longerword"}}),
            (std::vector<std::string>{"- about longerword [a]", "- about longerword [b]"}));
  // 'ab' and the 12-character 'cdefghijklmn' recur; 2 + 12 exceeds 12, so the assembly ends
  // there even though the rare 'xy' would have fitted.
  EXPECT_EQ(lines({{"1", "xy cdefghijklmn ab"}, {"2", "ab cdefghijklmn"}}),
            (std::vector<std::string>{"- about ab [1]", "- about ab [2]"}));
  // A recurring word longer than 12 characters ends the assembly at once: fallback.
  EXPECT_EQ(lines({{"1", "abcdefghijklmnop xy"}, {"2", "abcdefghijklmnop"}}),
            (std::vector<std::string>{"- about abcdefghijkl [1]", "- about abcdefghijkl [2]"}));
}

TEST(MemoryIndex, StopWordsAreTheDocumentedSet) {
  EXPECT_EQ(ai::MEMORY_STOP_WORDS.size(), 25u);
  for (std::string_view w : ai::MEMORY_STOP_WORDS) EXPECT_EQ(words(fmt::format("{}咖啡", w)), "咖啡") << w;
}

TEST(MemoryIndex, DictionaryIsLoadedOnlyForHanText) {
  // A fresh process, so that no earlier test has loaded the dictionary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)ai::memory_index_lines({});
        (void)ai::memory_index_lines({{"1", "fact: the user prefers tea"}, {"2", "かな 한국어"}});
        const bool before = segmenter::shared_built();
        (void)ai::memory_index_lines({{"3", "咖啡店在楼下"}});
        std::exit(!before && segmenter::shared_built() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
