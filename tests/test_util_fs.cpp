#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

TEST(Fs, AtomicWriteReplacesWholeFilesWithTheAskedMode) {
  qav_test::TempDir dir;
  auto p = dir.path() / "config.json";
  ASSERT_TRUE(util::write_atomic(p, "old", util::kSecretFileMode));
  ASSERT_TRUE(util::write_atomic(p, "new", util::kSecretFileMode));
  EXPECT_EQ(util::read_file(p), "new");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left behind beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Stores hold conversations and keys: private whatever the file-creation mask says.
  mode_t old = ::umask(0);
  ASSERT_TRUE(util::write_atomic(dir.path() / "sessions.json", "{}"));
  ::umask(old);
  ASSERT_EQ(::stat((dir.path() / "sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

const std::string kTornA(200000, 'a'), kTornB(300000, 'b');

}  // namespace

// The writer of the test below, a process of its own.
TEST(FsChild, RewritesTheFileInALoop) {
  const char* at = std::getenv("QAV_FS_CHILD_FILE");
  if (!at) GTEST_SKIP() << "run as a child of Fs.ReadersNeverSeeATornFile";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(util::write_atomic(at, i % 2 ? kTornA : kTornB));
}

TEST(Fs, ReadersNeverSeeATornFile) {
  // A child rewrites the file in a loop; every read sees one complete version.
  qav_test::TempDir dir;
  auto p = dir.path() / "sessions.json";
  ASSERT_TRUE(util::write_atomic(p, kTornA));
  testsupport::BackgroundProcess writer(testsupport::child_test_argv("FsChild.RewritesTheFileInALoop"),
                                        {{"QAV_FS_CHILD_FILE", p.string()}});
  // Reads for as long as the writer runs (it has a program to start first), at least 400 times.
  int torn = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int reads = 0; reads < 400 || (testsupport::process_alive(writer.pid()) &&
                                      std::chrono::steady_clock::now() < give_up);
       ++reads) {
    auto s = util::read_file(p);
    if (!s || (*s != kTornA && *s != kTornB)) ++torn;
  }
  const auto r = writer.wait(std::chrono::minutes(1));
  EXPECT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  EXPECT_EQ(torn, 0);
}

TEST(Fs, CorruptFilesAreMovedAsideNotOverwritten) {
  qav_test::TempDir dir;
  auto p = dir.path() / "memories.json";
  ASSERT_TRUE(util::write_atomic(p, "[{broken"));
  auto moved = util::set_aside_corrupt(p, "parse error");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(util::read_file(*moved), "[{broken");
  EXPECT_NE(moved->filename().string().find("memories.json.corrupt-"), std::string::npos);
  // A second failure in the same second keeps both copies.
  ASSERT_TRUE(util::write_atomic(p, "x"));
  auto moved2 = util::set_aside_corrupt(p, "parse error");
  ASSERT_TRUE(moved2);
  EXPECT_NE(*moved, *moved2);
}

TEST(Fs, EnsureDirCreatesPrivateFolders) {
  qav_test::TempDir dir;
  auto d = dir.path() / "a" / "b";
  ASSERT_TRUE(util::ensure_dir(d));
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
