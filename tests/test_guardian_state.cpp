// The guardian's signed state file: what a write reads back as, what a change to the file or the
// key turns it into, and the expected-exit mark of a quit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "guardian/hex.hpp"
#include "guardian/state.hpp"
#include "security/hash.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

std::string guardian_file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file signed with `key` over exactly `payload`.
std::string guardian_signed(const std::string& payload, const std::string& key) {
  return nlohmann::ordered_json{{"payload", payload},
                                {"hmac", guardian::hex(security::bytes_of(security::hmac_sha256(key, payload)))}}
      .dump();
}

TEST(GuardianState, WrittenFileReadsBackOnlyUnderItsKey) {
  qav_test::TempDir dir;
  const auto path = dir.path() / "guardian.json";
  EXPECT_EQ(guardian::load_state_verified(path, "K").error(), guardian::StateError::Missing);
  guardian::write_state_signed({123, 456, false}, path, "K");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "guardian.json.tmp"));
  auto text = guardian_file_text(path);
  EXPECT_EQ(text.find("{\"payload\":\"{\\\"pid\\\":123,\\\"guardian_pid\\\":456,\\\"expect_exit\\\":false}\",\"hmac\":\""), 0u) << text;
  auto back = guardian::load_state_verified(path, "K");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 123u);
  EXPECT_EQ(back->guardian_pid, 456u);
  EXPECT_FALSE(back->expect_exit);
  EXPECT_EQ(guardian::load_state_verified(path, "K2").error(), guardian::StateError::Tampered);
}

TEST(GuardianState, DamagedOrForeignFiles) {
  qav_test::TempDir dir;
  const auto path = dir.path() / "guardian.json";
  const std::string good = R"({"pid":1,"guardian_pid":0,"expect_exit":false})";
  std::string upper = guardian_signed(good, "K");
  for (size_t at = upper.find("\"hmac\":\"") + 8; at < upper.size(); ++at) upper[at] = static_cast<char>(std::toupper(upper[at]));
  std::string edited = guardian_signed(good, "K");
  edited.replace(edited.find("\\\"pid\\\":1"), 9, "\\\"pid\\\":2");
  struct Case {
    std::string text;
    std::optional<guardian::StateError> want;  // none: reads
  } cases[] = {
      {guardian_signed(good, "K"), std::nullopt},
      {guardian_signed(R"({"pid":1,"guardian_pid":0,"expect_exit":true,"extra":1})", "K"), std::nullopt},
      {guardian_signed(R"({"pid":1,"guardian_pid":0})", "K"), guardian::StateError::Unreadable},
      {guardian_signed("not json", "K"), guardian::StateError::Unreadable},
      {edited, guardian::StateError::Tampered},
      {upper, guardian::StateError::Tampered},
      {"{}", guardian::StateError::Tampered},
      {"[]", guardian::StateError::Tampered},
      {R"({"payload":1,"hmac":"00"})", guardian::StateError::Tampered},
      {"{not json", guardian::StateError::Unreadable},
      {"\xFF\xFE", guardian::StateError::Unreadable},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::write_file(path, c.text));
    auto r = guardian::load_state_verified(path, "K");
    if (!c.want) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.want) << c.text << " " << guardian::to_text(r.error());
    }
  }
}

TEST(GuardianState, ExpectedExitKeepsTheWatchOrStartsAFreshRecord) {
  qav_test::TempDir dir;
  const auto path = dir.path() / "guardian.json";
  guardian::write_state_signed({77, 88, false}, path, "K");
  guardian::expect_exit(dir.path(), "K");
  auto kept = guardian::load_state_verified(path, "K");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pid, 77u);
  EXPECT_EQ(kept->guardian_pid, 88u);
  EXPECT_TRUE(kept->expect_exit);

  // Signed under another key (or missing): a new record for this process.
  guardian::expect_exit(dir.path(), "other");
  auto fresh = guardian::load_state_verified(path, "other");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(fresh->guardian_pid, 0u);
  EXPECT_TRUE(fresh->expect_exit);
}

}  // namespace
