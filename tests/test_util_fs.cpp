#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "test_support.hpp"
#include "state/journal.hpp"
#include "util/fs.hpp"
#include "util/json_reader.hpp"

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

// Only regular files are read, and only up to the bound: a FIFO fails at once instead of waiting
// for a writer, /dev/zero instead of filling memory; both readers agree. A journal finds
// something else in its place moved aside and starts a file of its own.
TEST(Fs, OnlyRegularFilesUnderTheBoundAreRead) {
  qav_test::TempDir dir;
  const auto& d = dir.path();
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", d / "zero");
  std::filesystem::create_directory(d / "folder");
  ASSERT_TRUE(util::write_atomic(d / "ten", "0123456789"));
  struct Case {
    const char* name;
    uint64_t bound;
    int err;  // 0: read
  };
  const Case cases[] = {{"fifo", util::kNoSizeLimit, util::kNotRegularFile},
                        {"zero", util::kNoSizeLimit, util::kNotRegularFile},
                        {"folder", util::kNoSizeLimit, EISDIR},
                        {"missing", util::kNoSizeLimit, ENOENT},
                        {"ten", 9, EFBIG},
                        {"ten", 10, 0}};
  for (const auto& c : cases) {
    int err = 0;
    auto bytes = util::read_file(d / c.name, &err, c.bound);
    EXPECT_EQ(bytes.has_value(), c.err == 0) << c.name;
    if (c.err) {
      EXPECT_EQ(err, c.err) << c.name;
    }
    auto text = util::json::Text::read_file(d / c.name, nullptr, c.bound);
    EXPECT_EQ(text.has_value() ? 0 : text.error(), c.err) << c.name;
  }
  EXPECT_EQ(util::read_error_text(util::kNotRegularFile), "not a regular file");
  EXPECT_EQ(util::read_error_text(EFBIG, 8ull << 20), "larger than 8 MiB");

  ASSERT_EQ(::mkfifo((d / "store.json.journal").c_str(), 0600), 0);
  state::Journal journal(d / "store.json");
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(journal.append(std::string(100, 'x')));  // past a pipe's room
  EXPECT_EQ(journal.read().size(), 2000u * 101);
  struct stat st{};
  ASSERT_EQ(::stat((d / "store.json.journal").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}
