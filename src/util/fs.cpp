#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/log.hpp"
#include "util/task.hpp"
#include "util/time.hpp"

namespace util {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

mode_t default_file_mode() {
  static const mode_t mode = [] {
    // umask can only be read by setting it; done once, before other threads write files.
    mode_t m = ::umask(0);
    ::umask(m);
    return static_cast<mode_t>(0666 & ~m);
  }();
  return mode;
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

Result<void> write_atomic(const fs::path& path, std::string_view data, mode_t mode, FileStamp* written, bool flush) {
  return write_atomic_from(
      path, [&](int fd) { return write_all(fd, data) ? 0 : (errno ? errno : EIO); }, mode, written, flush);
}

Result<void> write_atomic_from(const fs::path& path, const std::function<int(int fd)>& fill, mode_t mode,
                               FileStamp* written, bool flush) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create {}: {}", tmp.string(), errno_text(errno));
  int err = fill(fd);
  bool ok = err == 0;
  // The mode given to open() is masked by umask; the stores must end up with exactly these bits.
  if (ok && ::fchmod(fd, mode) != 0) ok = false, err = errno;
  if (ok && flush && ::fsync(fd) != 0) ok = false, err = errno;
  struct stat st{};
  if (ok && written && ::fstat(fd, &st) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("cannot write {}: {}", tmp.string(), errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot rename {} to {}: {}", tmp.string(), path.string(), errno_text(err));
  }
  // A rename keeps the inode and the modification time, so this is the stamp of `path` now.
  if (written) *written = stamp_of(st);
  return {};
}

Result<bool> write_atomic_if_changed(const fs::path& path, std::string_view data, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      static_cast<uint64_t>(st.st_size) == data.size()) {
    if (auto now = read_file(path); now && *now == data) return false;
  }
  if (auto r = write_atomic(path, data, mode); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<void> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open {}: {}", path.string(), errno_text(errno));
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) return fail("cannot flush {}: {}", path.string(), errno_text(err));
  return {};
}

void close_in_background(int fd) {
  if (fd < 0) return;
  // One thread, never destroyed: a close still queued at exit is done by the kernel.
  static Pool* closer = new Pool(1, "file-close");
  closer->post([fd] { ::close(fd); });
}

Result<void> write_private(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  bool ok = write_all(fd, bytes);
  int err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) return fail(errno_text(err));
  return {};
}

Result<fs::path> make_private_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string tmpl = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(errno_text(errno));
  return fs::path(tmpl);
}

namespace {

// "<name>.tmp-<pid>-<n>" (write_atomic) or "<name>.tmp.<pid>.<n>" (configuration saves): the pid.
std::optional<pid_t> temp_file_owner(std::string_view name) {
  for (std::string_view mark : {".tmp-", ".tmp."}) {
    auto at = name.rfind(mark);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view rest = name.substr(at + mark.size());
    char sep = mark.back();
    auto cut = rest.find(sep);
    if (cut == std::string_view::npos || cut == 0 || cut + 1 == rest.size()) continue;
    std::string_view pid = rest.substr(0, cut), seq = rest.substr(cut + 1);
    auto digits = [](std::string_view d) {
      return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid) || !digits(seq) || pid.size() > 9) continue;
    return static_cast<pid_t>(std::stol(std::string(pid)));
  }
  return std::nullopt;
}

}  // namespace

size_t remove_stale_temp_files(const fs::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto owner = temp_file_owner(it->path().filename().string());
    if (!owner || *owner <= 0 || *owner == ::getpid()) continue;
    // A live process (ours or not, EPERM) may still be writing: only a missing one is stale.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    if (it->is_regular_file(rm) && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

size_t make_entries_private(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t changed = 0;
  const int dfd = ::dirfd(d);
  const uid_t me = ::geteuid();  // once: each call is a system call
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 077) == 0) continue;
    if (::fchmodat(dfd, e->d_name, st.st_mode & 07700, 0) == 0) ++changed;
  }
  ::closedir(d);
  return changed;
}

std::string read_error_text(int err, uint64_t max_bytes) {
  if (err == kNotRegularFile) return "not a regular file";
  if (err == EFBIG && max_bytes != kNoSizeLimit) {
    if (max_bytes % (1ull << 30) == 0) return fmt::format("larger than {} GiB", max_bytes >> 30);
    if (max_bytes % (1ull << 20) == 0) return fmt::format("larger than {} MiB", max_bytes >> 20);
    return fmt::format("larger than {} bytes", max_bytes);
  }
  return errno_text(err);
}

int open_regular(const fs::path& path, struct stat& st, int& err, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = kNotRegularFile;
  else if (static_cast<uint64_t>(st.st_size) > max_bytes) err = EFBIG;
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_file(const fs::path& path, int* err, uint64_t max_bytes) {
  struct stat st{};
  int e = 0;
  int fd = open_regular(path, st, e, max_bytes);
  if (fd < 0) {
    if (err) *err = e;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the bound as well.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      if (err) *err = EFBIG;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

Result<void> write_with_flags(const fs::path& path, std::string_view data, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return fail("cannot open {}: {}", path.string(), errno_text(errno));
  bool ok = write_all(fd, data);
  int err = errno;
  ::close(fd);
  if (!ok) return fail("cannot write {}: {}", path.string(), errno_text(err));
  return {};
}

}  // namespace

Result<void> write_file(const fs::path& path, std::string_view data, mode_t mode) {
  return write_with_flags(path, data, O_TRUNC, mode);
}

Result<void> append_file(const fs::path& path, std::string_view data, mode_t mode) {
  return write_with_flags(path, data, O_APPEND, mode);
}

Result<void> ensure_dir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = ensure_dir(dir.parent_path(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail("cannot create folder {}: {}", dir.string(), errno_text(errno));
  }
  return {};
}

namespace {
thread_local SetAsideNotes* t_notes = nullptr;
}  // namespace

SetAsideNotes::SetAsideNotes() : outer_(t_notes) { t_notes = this; }
SetAsideNotes::~SetAsideNotes() { t_notes = outer_; }

std::optional<fs::path> set_aside_corrupt(const fs::path& path, std::string_view reason) {
  fs::path target = path;
  target += ".corrupt-" + now_local("%Y%m%d-%H%M%S");
  // Two failures within one second must not overwrite the first copy.
  for (int i = 1; fs::exists(target); ++i) {
    target = path;
    target += fmt::format(".corrupt-{}-{}", now_local("%Y%m%d-%H%M%S"), i);
  }
  std::optional<fs::path> moved;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    log("{} is unreadable ({}) and could not be moved aside: {}", path.string(), reason, errno_text(errno));
  } else {
    log("{} is unreadable ({}); moved to {} and using defaults", path.string(), reason, target.string());
    moved = std::move(target);
  }
  if (t_notes) t_notes->notes_.push_back({path, moved, std::string(reason)});
  return moved;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace util
