#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/task.hpp"

namespace platform {

namespace single_parts {

// The held lock's descriptor; -1 when none is held.
std::atomic<int> g_lock_fd{-1};

constexpr const char* kHello = "show\n";
constexpr const char* kReply = "ok\n";

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) return fail("socket path too long: {}", path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Reads until a line feed, end of stream or the time limit.
std::string read_line(int fd, int timeout_ms) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find('\n') == std::string::npos && got.size() < 64) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void serve(int listen_fd, std::function<void()> on_other) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (same_user(c) && read_line(c, 2000) == kHello) {
      if (on_other) on_other();
      (void)!::write(c, kReply, std::strlen(kReply));
    }
    ::close(c);
  }
}

Result<void> hand_over(const std::string& sock_path) {
  auto addr = socket_address(sock_path);
  if (!addr) return fail(addr.error());
  // The first instance may hold the lock and not listen yet: try for a few seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: {}", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      (void)!::write(fd, kHello, std::strlen(kHello));
      std::string reply = read_line(fd, 5000);
      ::close(fd);
      if (reply == kReply) return {};
      return fail("the running QAV did not answer");
    }
    int e = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() > until) return fail("cannot reach the running QAV: {}", std::strerror(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace single_parts

std::string SingleInstance::stem(const std::string& key) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("qav-{:016x}", h);
}

Result<std::string> SingleInstance::runtime_dir() {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (x && *x == '/') return std::string(x);
  // A private folder of this user; refused when someone else owns it or may write in it.
  std::string dir = fmt::format("/tmp/qav-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir {}: {}", dir, std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("{} is not a private folder of this user", dir);
  return dir;
}

void SingleInstance::release() {
  const int fd = single_parts::g_lock_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& key, std::function<void()> on_other,
                                                        std::string* why) {
  using namespace single_parts;
  auto dir = runtime_dir();
  if (!dir) return fail(dir.error());
  std::string base = *dir + "/" + stem(key);
  std::string lock_path = base + ".lock", sock_path = base + ".sock";

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail("open {}: {}", lock_path, std::strerror(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return fail("lock {}: {}", lock_path, std::strerror(errno));
    if (auto r = hand_over(sock_path); !r) {
      if (why) *why = r.error();
      return Outcome::Unreachable;
    }
    return Outcome::HandedOver;
  }
  // The lock stays held (its descriptor stays open) for the life of the process, or until release().
  g_lock_fd.store(lock_fd);
  auto addr = socket_address(sock_path);
  if (!addr) return fail(addr.error());
  ::unlink(sock_path.c_str());  // left by an instance that ended without cleaning up
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: {}", std::strerror(errno));
  // The folder is the user's own (0700), so the socket needs no mode of its own.
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr));
  if (b != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen {}: {}", sock_path, std::strerror(e));
  }
  (void)util::spawn("single-instance", [fd, on_other = std::move(on_other)] { serve(fd, on_other); });
  return Outcome::First;
}

}  // namespace platform
