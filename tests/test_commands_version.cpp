// Release versions compared the way the updater and the HTTP API decide on "newer", and the
// update record the window is told.
#include <gtest/gtest.h>

#include "commands/version.hpp"
#include "update/version.hpp"
#include "util/json.hpp"

TEST(VersionCompare, ReadsAndOrdersVersionTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"v0.6.23", "0.6.22", true},
      {"0.6.22", "v0.6.22", false},
      {"vv0.6.22", "0.6.22", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.3.4.5", "1.2.3.4.4", false},  // the fifth place is never compared
      {"1.2.3-beta", "1.2.0", false},      // "3-beta" is dropped: reads as 1.2
      {"2.0r1", "2.0", true},
      {"2.0R1", "2.0.0", true},
      {"1.x.3", "1.2", true},              // reads as 1.3
      {"abc", "def", false},
      {"def", "abc", false},
      {"", "0", false},
      {" 1 . 10 ", "1.9", true},           // pieces are trimmed
      {"+2.0", "1.9", true},
      {"V2.0", "1.0", false},              // an upper-case V is no prefix: no number in "V2"
      {"1.18446744073709551616", "1.0", false},  // too large: dropped
      {"0.6.22", "0.6.21.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(update::version_gt(c.a, c.b), c.newer) << c.a << " > " << c.b;
  EXPECT_EQ(update::parse_version("v1.-2.+3..4"), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(update::parse_version("18446744073709551615"), (std::vector<uint64_t>{18446744073709551615ull}));
}

TEST(VersionCompare, UpdateInfoKeepsItsOrderAndChecksTheStagedVersion) {
  using util::json::Json;
  auto staged = [](const char* version, const char* state) { return Json{{"version", version}, {"state", state}}; };
  auto info = commands::make_update_info("0.6.22", "0.6.23", "notes", "https://x/r", staged("0.6.23", "downloaded"));
  EXPECT_EQ(util::json::dump(commands::to_json(info)),
            R"({"current":"0.6.22","latest":"0.6.23","has_update":true,"notes":"notes","url":"https://x/r","downloaded":true})");
  EXPECT_FALSE(commands::make_update_info("0.6.22", "0.6.23", "", "", staged("0.6.24", "downloaded")).downloaded);
  EXPECT_FALSE(commands::make_update_info("0.6.22", "0.6.23", "", "", staged("0.6.23", "downloading")).downloaded);
  EXPECT_FALSE(commands::make_update_info("0.6.22", "0.6.23", "", "", std::nullopt).downloaded);
  EXPECT_FALSE(commands::make_update_info("0.6.22", "0.6.23", "", "", Json::array()).downloaded);
  EXPECT_FALSE(commands::make_update_info("0.6.22", "v0.6.22", "", "", std::nullopt).has_update);
}
