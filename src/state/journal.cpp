#include "state/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/fs.hpp"
#include "util/log.hpp"

namespace state {

namespace {

// Takes a flock for the scope; a lock that cannot be taken lets the holder go on unlocked.
class Flock {
 public:
  Flock(int fd, int how) : fd_(fd) {
    while (fd_ >= 0 && ::flock(fd_, how) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        break;
      }
    }
  }
  ~Flock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  Flock(const Flock&) = delete;
  Flock& operator=(const Flock&) = delete;

 private:
  int fd_;
};


std::string read_from(int fd, off_t from) {
  std::string out;
  char buf[65536];
  for (off_t at = from;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

Journal::Journal(std::filesystem::path store_path) : path_(std::move(store_path)) { path_ += ".journal"; }

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

int Journal::open_fd() {
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return fd_;
}

bool Journal::append(std::string_view line) {
  std::string rec;
  rec.reserve(line.size() + 1);
  rec.append(line);
  rec.push_back('\n');
  std::lock_guard g(mu_);
  int fd = open_fd();
  if (fd < 0) return false;
  Flock lock(fd, LOCK_SH);
  return util::write_all(fd, rec);
}

std::string Journal::read() {
  std::lock_guard g(mu_);
  // A journal that is not there is not created by reading it.
  if (fd_ < 0) {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return {};
  }
  int fd = open_fd();
  if (fd < 0) return {};
  Flock lock(fd, LOCK_EX);
  return read_from(fd, 0);
}

size_t Journal::size() {
  struct stat st{};
  std::lock_guard g(mu_);
  if (fd_ >= 0 ? ::fstat(fd_, &st) != 0 : ::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

void Journal::drop_front(size_t n) {
  if (n == 0) return;
  std::lock_guard g(mu_);
  int fd = open_fd();
  if (fd < 0) return;
  Flock lock(fd, LOCK_EX);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const auto size = static_cast<size_t>(st.st_size);
  std::string rest = size > n ? read_from(fd, static_cast<off_t>(n)) : std::string();
  if (::ftruncate(fd, 0) != 0) return;
  if (!rest.empty()) (void)util::write_all(fd, rest);  // appends land at the (new) end
}

void log_unreadable(const Journal& j, size_t bad) { util::log("{}: skipped {} unreadable line(s)", j.path().string(), bad); }

std::vector<std::string_view> journal_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace state
