#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Fs, ReadersNeverSeeATornFile) {
  // A child rewrites the file in a loop; every read sees one complete version.
  qav_test::TempDir dir;
  auto p = dir.path() / "sessions.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(util::write_atomic(p, a));
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < 200; ++i) (void)util::write_atomic(p, i % 2 ? a : b);
    ::_exit(0);
  }
  int torn = 0;
  for (int i = 0; i < 400; ++i) {
    auto s = util::read_file(p);
    if (!s || (*s != a && *s != b)) ++torn;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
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
