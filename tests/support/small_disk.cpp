#include "support/small_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "support/process.hpp"
#include "test_support.hpp"

namespace testsupport {

namespace {

// What a child whose mount was refused writes, for its parent to try the next way.
constexpr std::string_view kNoTmpfs = "[ no tmpfs here ]";

}  // namespace

std::optional<std::filesystem::path> mount_small_disk(std::string_view size, std::string& why) {
  const char* at = std::getenv(kSmallDiskEnv);
  if (!at) {
    why = "run as a child of its test on a small disk";
    return std::nullopt;
  }
  const std::string options = "size=" + std::string(size) + ",mode=0700";
  if (::mount("tmpfs", at, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    std::cout << kNoTmpfs << " " << why << std::endl;
    return std::nullopt;
  }
  return std::filesystem::path(at);
}

bool fill_up(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'x');
  for (size_t piece = block.size(); piece > 0;) {
    const ssize_t n = ::write(fd, block.data(), piece);
    if (n < 0 && errno == ENOSPC) piece /= 2;
    else if (n <= 0) break;
  }
  ::close(fd);
  return true;
}

void run_on_a_small_disk(const std::string& child, std::chrono::seconds limit) {
  qav_test::TempDir dir;
  const auto disk = dir.path() / "disk";
  std::filesystem::create_directory(disk);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  // As root a mount namespace will do; otherwise (or where it is refused) one inside a user
  // namespace where this user is root.
  std::vector<std::vector<std::string>> ways = {{"unshare", "--user", "--map-root-user", "--mount"}};
  if (::geteuid() == 0) ways.insert(ways.begin(), {"unshare", "--mount", "--propagation", "private"});
  std::string why;
  for (auto argv : ways) {
    argv.push_back("--");
    argv.push_back(self.string());
    argv.push_back("--gtest_filter=" + child);
    auto r = run_process(argv, {}, limit, {}, {{kSmallDiskEnv, disk.string()}});
    const bool ran = r.out.find("[ RUN      ] " + child) != std::string::npos;
    const auto refused = r.out.find(kNoTmpfs);
    if (ran && refused == std::string::npos) {
      EXPECT_TRUE(child_test_passed(r)) << r.out << r.err;
      return;
    }
    why += argv.front() + " " + argv[1] + ": " + (ran ? r.out.substr(refused) : r.err) + "\n";
  }
  GTEST_SKIP() << "no way to mount a small tmpfs here:\n" << why;
}

}  // namespace testsupport
