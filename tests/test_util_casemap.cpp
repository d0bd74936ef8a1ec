#include <gtest/gtest.h>

#include "util/casemap.hpp"

TEST(UnicodeLower, FullMappingIndependentOfLocale) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"ΛΌΓΟΣ ΣΟΦΊΑ", "λόγος σοφία"},  // a capital sigma at the end of a word becomes ς
      {"İstanbul", "i̇stanbul"},          // one character becomes two; not the Turkish rule
      {"IİI", "ii̇i"},
      {"中文ÄÖÜ", "中文äöü"},
      {"a\xff" "B", "a\xEF\xBF\xBD" "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::unicode_lower(c.in), c.want) << c.in;
}
