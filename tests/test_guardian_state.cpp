// The guardian's signed state file: what a write reads back as, what a change to the file or the
// key turns it into, and the expected-exit mark of a quit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "guardian/event_log.hpp"
#include "guardian/hex.hpp"
#include "guardian/state.hpp"
#include "security/hash.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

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

TEST(GuardianState, SignatureIsThePlainHmacOfThePayloadInLowerCaseHex) {
  const uint8_t bytes[] = {0, 15, 255};
  EXPECT_EQ(guardian::hex(std::span<const uint8_t>(bytes)), "000fff");
  EXPECT_EQ(guardian::hex(std::string_view()), "");

  qav_test::TempDir dir;
  const auto path = dir.path() / "guardian.json";
  guardian::write_state_signed({9, 8, true, 1234, 5678}, path, "k\u00e9y");
  auto file = nlohmann::json::parse(guardian_file_text(path));
  const std::string payload = file["payload"];
  EXPECT_EQ(payload, R"({"pid":9,"guardian_pid":8,"expect_exit":true,"pid_start":1234,"guardian_start":5678})");
  if (qav_test::find_program("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  auto r = testsupport::run_process({"openssl", "dgst", "-sha256", "-hmac", "k\u00e9y", "-r"}, payload);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 64), file["hmac"].get<std::string>());
  // The start times read back; a file without them (as older writers leave it) reads too.
  auto back = guardian::load_state_verified(path, "k\u00e9y");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid_start, 1234u);
  EXPECT_EQ(back->guardian_start, 5678u);
  ASSERT_TRUE(util::write_file(path, guardian_signed(R"({"pid":9,"guardian_pid":8,"expect_exit":true,"pid_start":"x"})", "K")));
  EXPECT_EQ(guardian::load_state_verified(path, "K").error(), guardian::StateError::Unreadable);
}

TEST(GuardianState, ClientKeyComesOnlyFromANonEmptyTextMember) {
  qav_test::TempDir dir;
  const auto config = dir.path() / "config.json";
  EXPECT_FALSE(guardian::load_client_key(dir.path()));
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"client_key":"abc","port":1})", "abc"},
      {R"({"client_key":""})", std::nullopt},
      {R"({"client_key":12})", std::nullopt},
      {R"({"port":1})", std::nullopt},
      {R"(["client_key"])", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(util::write_file(config, c.text));
    EXPECT_EQ(guardian::load_client_key(dir.path()), c.want) << c.text;
  }
}

TEST(GuardianEventLog, LinesAreAppendedWholeAndReadBack) {
  qav_test::TempDir dir;
  const auto log = dir.path() / "guardian.log";
  EXPECT_FALSE(guardian::last_event(log));
  guardian::append_event(log, "spawn_err", "first line\nsecond \"line\"");
  guardian::append_event(log, "tamper", "handshake hmac invalid; keep last known state");
  auto text = guardian_file_text(log);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  auto first = guardian::parse_event(text.substr(0, text.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "spawn_err");
  EXPECT_EQ(first->detail, "first line\nsecond \"line\"");
  EXPECT_TRUE(util::parse_ts(first->time)) << first->time;
  EXPECT_EQ(text.find("{\"time\":"), 0u);
  EXPECT_EQ(guardian::last_event(log), "tamper");
  for (const char* bad : {"", "{}", R"({"time":"t","event":"e"})", R"({"time":"t","event":"e","detail":1})", "[1]"})
    EXPECT_FALSE(guardian::parse_event(bad)) << bad;
}

}  // namespace
