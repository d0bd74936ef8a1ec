#include <gtest/gtest.h>

#include "support/regex.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

TEST(Utf8, ByteCutsLandOnCharacterBoundaries) {
  const std::string s = "a中文b";  // 1 + 3 + 3 + 1 bytes
  struct Case {
    size_t max;
    const char* want;
  };
  const Case cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a中"}, {6, "a中"}, {7, "a中文"}, {8, "a中文b"}, {99, "a中文b"}};
  for (const auto& c : cases) EXPECT_EQ(util::cut_bytes(s, c.max), c.want) << c.max;
  EXPECT_EQ(util::cut_bytes_ellipsis(s, 5), "a中…");
  EXPECT_EQ(util::cut_bytes_ellipsis(s, 8), "a中文b");
  EXPECT_EQ(util::cut_bytes("😀x", 3), "");
}

TEST(Utf8, CharacterCountsAndCuts) {
  EXPECT_EQ(util::char_count("a中😀"), 3u);
  EXPECT_EQ(util::cut_chars("a中😀b", 3), "a中😀");
  EXPECT_EQ(util::cut_chars_ellipsis("a中😀b", 2), "a中…");
  EXPECT_EQ(util::cut_chars_ellipsis("ab", 2), "ab");
}

TEST(Utf8, LossyDecodingReplacesInvalidSequences) {
  EXPECT_EQ(util::lossy_utf8("ok"), "ok");
  EXPECT_EQ(util::lossy_utf8("a\xff" "b"), "a\uFFFDb");
  // A truncated three-byte sequence is one replacement, as common decoders do.
  EXPECT_EQ(util::lossy_utf8("\xe4\xb8" "x"), "\uFFFDx");
  EXPECT_EQ(util::lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are invalid
  EXPECT_FALSE(util::is_valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(util::is_valid_utf8("中文\uFFFD"));
}

TEST(Utf8, TrimHandlesUnicodeSpace) {
  EXPECT_EQ(util::trim("\u3000 a b\r\n"), "a b");
  EXPECT_EQ(util::trim("  "), "");
  EXPECT_EQ(util::trim("中"), "中");
}

TEST(Ids, ShapesOfIdsAndTokens) {
  EXPECT_TRUE(testsupport::full_match(util::uuid_simple(), "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_TRUE(testsupport::full_match(util::uuid_hyphenated(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_TRUE(testsupport::full_match(util::random_hex(), "[0-9a-f]{64}"));
  EXPECT_NE(util::random_hex(), util::random_hex());
}

TEST(Time, TimestampRoundTrips) {
  auto ts = util::now_ts();
  EXPECT_TRUE(testsupport::full_match(ts, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"));
  auto t = util::parse_ts(ts);
  ASSERT_TRUE(t);
  EXPECT_EQ(util::format_local(*t), ts);
  EXPECT_FALSE(util::parse_ts("2024-01-01 10:00"));
  EXPECT_FALSE(util::parse_ts("2024-01-01 10:00:00x"));
}
