#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "config/config.hpp"
#include "support/process.hpp"
#include "support/regex.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using config::Config;

TEST(Config, FirstLoadWritesAllKeysWithFreshCredentials) {
  qav_test::TempDir dir;
  Config c = Config::load(dir.path());
  EXPECT_TRUE(testsupport::full_match(c.client_key, "qav_[0-9a-f]{32}"));
  ASSERT_TRUE(c.access_password);
  EXPECT_TRUE(testsupport::full_match(*c.access_password, "[0-9]{8}"));
  auto text = util::read_file(dir.path() / "config.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, config::to_file_text(c));
  EXPECT_EQ(text->front(), '{');
  EXPECT_EQ(text->back(), '}');
  EXPECT_TRUE(text->starts_with("{\n  \"remote_enabled\": false,\n  \"host\": \"127.0.0.1\",\n  \"port\": 8600,\n"));
  EXPECT_NE(text->find("\n  \"disabled_plugins\": [],\n"), std::string::npos);
  EXPECT_NE(text->find("\n  \"elevated\": false\n}"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The credentials stay from then on.
  Config again = Config::load(dir.path());
  EXPECT_EQ(again.client_key, c.client_key);
  EXPECT_EQ(again.access_password, c.access_password);
}

TEST(Config, MinimalObjectTakesAbsentValuesAndGetsAPassword) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "config.json",
                                 R"({"remote_enabled":true,"host":"0.0.0.0","port":9000,"client_key":"k","revision":7,"junk":[1],"access_password":"","password_enabled":false,"stun_servers":[]})"));
  Config c = Config::load(dir.path());
  EXPECT_TRUE(c.remote_enabled);
  EXPECT_EQ(c.port, 9000);
  EXPECT_EQ(c.client_key, "k");
  EXPECT_EQ(c.revision, 7u);
  EXPECT_EQ(c.tool_approval, "allow_all");
  EXPECT_EQ(c.hotkey_show, "Alt+Shift+Q");
  EXPECT_EQ(c.access_password->size(), 8u);
  ASSERT_TRUE(c.stun_servers);
  EXPECT_TRUE(c.stun_servers->empty());
  auto text = *util::read_file(dir.path() / "config.json");
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_NE(text.find("\"stun_servers\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"blocked_words\": null,"), std::string::npos);
}

TEST(Config, StrictReadingFailuresKeepTheFileAside) {
  const char* bad[] = {
      R"({"remote_enabled":false,"host":"h","port":1,"port":2,"client_key":"k","revision":1})",
      R"({"remote_enabled":false,"host":"h","port":70000,"client_key":"k","revision":1})",
      R"({"remote_enabled":false,"host":"h","port":-1,"client_key":"k","revision":1})",
      R"({"remote_enabled":false,"host":"h","port":8600.0,"client_key":"k","revision":1})",
      R"({"remote_enabled":false,"host":"h","port":"80","client_key":"k","revision":1})",
      R"({"remote_enabled":false,"host":"h","port":1,"client_key":"k","revision":1,"auto_drive":1})",
      R"({"remote_enabled":false,"host":"h","port":1,"client_key":"k"})",
      R"({"remote_enabled":false,"host":"h","port":1,"client_key":"k","revision":1e3})",
      R"("text")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    qav_test::TempDir dir;
    ASSERT_TRUE(util::write_atomic(dir.path() / "config.json", text));
    Config c = Config::load(dir.path());
    EXPECT_EQ(c.host, "127.0.0.1");
    // The unreadable file is kept under another name; a fresh one holds the defaults.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("config.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(util::read_file(e.path()), text);
      }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(util::read_file(dir.path() / "config.json"), config::to_file_text(c));
  }
}

TEST(Config, PositionalFormReadsLikeTheObject) {
  auto c = config::from_file_text(R"([true,"::1",8601,"key",null,false,3])");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->remote_enabled);
  EXPECT_EQ(c->host, "::1");
  EXPECT_FALSE(c->access_password);
  EXPECT_FALSE(c->password_enabled);
  EXPECT_EQ(c->revision, 3u);
  EXPECT_FALSE(config::from_file_text(R"([true,"::1",8601,"key",null,false])"));
}

TEST(Config, SaveFailureIsReportedAndLeavesNoTemporaryFile) {
  qav_test::TempDir dir;
  // A folder in the way makes every write of the file fail.
  std::filesystem::create_directories(dir.path() / "config.json" / "x");
  testing::internal::CaptureStderr();
  Config().save(dir.path());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[config] SAVE FAILED — settings may be lost (file locked?)"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.tmp")) << e.path();
}

// A record whose file would be larger than the 8 MiB the program reads back is never written,
// whichever way it is saved; the change through the store is refused and leaves the record.
TEST(Config, ARecordTooLargeForItsFileIsNeverWritten) {
  qav_test::TempDir dir;
  config::Store store(dir.path());
  const std::string before = util::read_file(dir.path() / "config.json").value_or("");
  ASSERT_FALSE(before.empty());

  auto refused = store.update([](Config& c) { c.system_prompt.assign(9u << 20, 's'); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("config.json"), std::string::npos);
  EXPECT_TRUE(store.get().system_prompt.empty());
  ASSERT_TRUE(store.update([](Config& c) { c.custom_prompt = "kept"; }));

  Config big = store.get();
  big.blocked_words = std::vector<std::string>(100000, std::string(90, 'w'));
  testing::internal::CaptureStderr();
  big.save(dir.path());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[config] SAVE REFUSED"), std::string::npos) << err;
  const auto after = Config::reread(dir.path());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->custom_prompt, "kept");
  EXPECT_FALSE(after->blocked_words);
}

TEST(Config, HostHelpers) {
  EXPECT_EQ(config::join_host_port("::1", 8600), "[::1]:8600");
  EXPECT_EQ(config::join_host_port("[::1]", 8600), "[::1]:8600");
  EXPECT_EQ(config::join_host_port(" 0.0.0.0 ", 80), "0.0.0.0:80");
  EXPECT_EQ(config::join_host_port("", 8600), ":8600");
  struct Case {
    const char* in;
    const char* out;
    bool ok;
  };
  const Case cases[] = {
      {"", "监听地址不能为空", false},         {"   ", "监听地址不能为空", false},
      {"[]", "监听地址不能为空", false},       {"[::]", "::", true},
      {" 192.168.1.10 ", "192.168.1.10", true}, {"localhost", "localhost", true},
      {"LOCALHOST", "无效的监听地址: LOCALHOST", false}, {"myhost", "无效的监听地址: myhost", false},
      {"my.host-1_a", "my.host-1_a", true},    {"1.2.3", "1.2.3", true},
      {"my host.lan", "无效的监听地址: my host.lan", false}, {"a.b:80", "无效的监听地址: a.b:80", false},
      {"fe80::1%en0", "无效的监听地址: fe80::1%en0", false},
  };
  for (const auto& c : cases) {
    auto r = config::normalize_host(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

TEST(Config, ToolGate) {
  Config c;
  EXPECT_FALSE(c.tool_gate("screen"));
  c.tool_screen = true;
  EXPECT_TRUE(c.tool_gate("screen"));
  EXPECT_FALSE(c.tool_gate("view_image"));
  EXPECT_TRUE(c.tool_gate("Screen"));
  EXPECT_TRUE(c.tool_gate("shell"));
}

// The other user's process of the test below, started as root: gives up its privileges, then
// loads and saves a configuration it may not read.
TEST(ConfigChild, LoadsAndSavesAFileItCannotRead) {
  const char* at = std::getenv("QAV_CONFIG_CHILD_DIR");
  const char* size = std::getenv("QAV_CONFIG_CHILD_SIZE");
  if (!at || !size) GTEST_SKIP() << "run as a child of Config.AFileThatCannotBeReadIsKeptNotReplaced";
  const std::filesystem::path dir(at);
  const uid_t nobody = 65534;
  ASSERT_EQ(::setgid(nobody), 0);
  ASSERT_EQ(::setuid(nobody), 0);
  // A process that changed its user may not be inspected, not even by the leak checker that
  // AddressSanitizer runs at exit; the files it reaches are already the other user's.
  ::prctl(PR_SET_DUMPABLE, 1);
  ASSERT_FALSE(util::read_file(dir / "config.json")) << "the read must really fail";
  Config c = Config::load(dir);
  EXPECT_NE(c.client_key, "qav_keep");
  EXPECT_EQ(util::file_stamp(dir / "config.json")->size, std::stoull(size));
  c.save(dir);
}

TEST(Config, AFileThatCannotBeReadIsKeptNotReplaced) {
  // A "config.json" this process may not read (it belongs to another user) is neither taken for
  // a missing one nor written over: the load runs on defaults and leaves it, and a save moves it
  // aside before writing. Tests run as root, so a child gives up its privileges first.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  qav_test::TempDir dir;
  const auto path = dir.path() / "config.json";
  const std::string mine =
      R"({"remote_enabled":true,"host":"h","port":1,"client_key":"qav_keep","revision":3,"access_password":"12345678"})";
  ASSERT_TRUE(util::write_atomic(path, mine));  // root's, 0600
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  const auto r = testsupport::run_child_test("ConfigChild.LoadsAndSavesAFileItCannotRead",
                                             {{"QAV_CONFIG_CHILD_DIR", dir.path().string()},
                                              {"QAV_CONFIG_CHILD_SIZE", std::to_string(mine.size())}});
  ASSERT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  std::optional<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("config.json.corrupt-")) aside = e.path();
  ASSERT_TRUE(aside);
  EXPECT_EQ(util::read_file(*aside), mine);
  auto now = Config::load(dir.path());
  EXPECT_NE(now.client_key, "qav_keep");  // the child's save, in its own new file
}

// The other process of the data directory loads "config.json" again and again, as a worker does
// on every reload request; run by ConfigSharing.AnAcknowledgedSaveIsNeverUndone.
TEST(ConfigSharing, ReloaderChild) {
  const char* dir = std::getenv("QAV_TEST_CONFIG_RELOADER");
  if (dir == nullptr) GTEST_SKIP() << "runs as the other process of a data directory";
  for (;;) (void)config::Config::load(dir);
}

// Saves answered while the other process reloads the file: each saved value is in the file when
// the save returns, and stays there, also once that process is killed (-9) mid-load.
TEST(ConfigSharing, AnAcknowledgedSaveIsNeverUndone) {
  qav_test::TempDir dir;
  config::Store store(dir.path());
  store.write_unchecked();
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  int lost = 0;
  for (int round = 0; round < 3; ++round) {
    testsupport::BackgroundProcess reloader({"/usr/bin/env", "QAV_TEST_CONFIG_RELOADER=" + dir.path().string(), exe,
                                             "--gtest_filter=ConfigSharing.ReloaderChild"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint32_t last = 0;
    for (uint32_t i = 1; i <= 200; ++i) {
      last = round * 1000 + i;
      ASSERT_TRUE(store.update([&](config::Config& c) { c.chat_rpm_max = last; }));
      auto now = config::Config::load(dir.path());
      lost += now.chat_rpm_max != last;
    }
    ::kill(reloader.pid(), SIGKILL);
    reloader.wait();
    EXPECT_EQ(config::Config::load(dir.path()).chat_rpm_max, last);
  }
  EXPECT_EQ(lost, 0);
}
