#include "agent/turn_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "security/hash.hpp"
#include "util/ids.hpp"

namespace agent {

SessionFileLock::SessionFileLock(SessionFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SessionFileLock& SessionFileLock::operator=(SessionFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SessionFileLock::~SessionFileLock() { release(); }

void SessionFileLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while held: a process that opened it meanwhile finds, once it has the lock, that the
  // file is no longer the one at the path, and takes the path's new file instead.
  ::unlink(path_.c_str());
  // Let go for every copy of the descriptor (a child forked meanwhile holds one until its exec).
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::filesystem::path SessionFileLock::path_for(const std::filesystem::path& dir, std::string_view session_id) {
  // Any session id makes a file name: the first 128 bits of its SHA-256.
  const auto digest = security::sha256(session_id);
  return dir / (util::to_hex(security::bytes_of(digest).substr(0, 16)) + ".lock");
}

std::optional<SessionFileLock> SessionFileLock::take(const std::filesystem::path& dir, std::string_view session_id) {
  const auto path = path_for(dir, session_id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A few rounds against holders that remove the file just as it is opened here.
  for (int round = 0; round < 16; ++round) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SessionFileLock();  // no folder or no permission: unshared
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::nullopt;  // a turn of the session runs
      return SessionFileLock();                     // a file system without locks: unshared
    }
    struct stat held{}, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      return SessionFileLock(fd, path);
    ::close(fd);  // its holder removed it meanwhile: the path's file now is the one to lock
  }
  return std::nullopt;
}

bool TurnTable::busy(std::string_view session_id) const {
  std::lock_guard lock(busy_mu_);
  return busy_.contains(session_id);
}

size_t TurnTable::running_count() const {
  std::lock_guard lock(busy_mu_);
  return busy_.size();
}

bool TurnTable::any_busy() const {
  std::lock_guard lock(busy_mu_);
  return !busy_.empty();
}

TurnGuard& TurnGuard::operator=(TurnGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    id_ = std::move(other.id_);
    file_ = std::move(other.file_);
  }
  return *this;
}

TurnGuard::~TurnGuard() { release(); }

void TurnGuard::release() noexcept {
  if (!table_) return;  // moved from
  file_ = SessionFileLock();
  {
    std::lock_guard lock(table_->busy_mu_);
    if (auto it = table_->busy_.find(id_); it != table_->busy_.end()) table_->busy_.erase(it);
  }
  table_.reset();
}

Result<TurnGuard> acquire_turn(std::shared_ptr<TurnTable> table, std::string_view session_id) {
  {
    std::lock_guard lock(table->busy_mu_);
    if (!table->busy_.emplace(session_id).second) return fail(std::string(kSessionBusy));
  }
  const std::filesystem::path& dir = table->lock_dir_;
  TurnGuard guard(std::move(table), std::string(session_id));  // gives the place back on a refusal
  if (!dir.empty()) {
    auto file = SessionFileLock::take(dir, session_id);
    if (!file) return fail(std::string(kSessionBusy));  // a turn of the session runs in another process
    guard.file_ = std::move(*file);
  }
  return guard;
}

StopFlag register_interrupt(TurnTable& table, std::string_view session_id) {
  auto flag = std::make_shared<StopSignal>();
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) it = table.flags_.emplace(std::string(session_id), std::vector<StopFlag>{}).first;
  it->second.push_back(flag);
  return flag;
}

void clear_interrupt(TurnTable& table, std::string_view session_id, const StopFlag& flag) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) return;
  std::erase(it->second, flag);
  if (it->second.empty()) table.flags_.erase(it);
}

bool interrupted(TurnTable& table, std::string_view session_id) {
  std::lock_guard lock(table.flags_mu_);
  auto it = table.flags_.find(session_id);
  if (it == table.flags_.end()) return false;
  for (const auto& f : it->second)
    if (f->load()) return true;
  return false;
}

bool request_stop(TurnTable& table, std::string_view session_id) {
  std::vector<StopFlag> flags;
  {
    std::lock_guard lock(table.flags_mu_);
    auto it = table.flags_.find(session_id);
    if (it == table.flags_.end()) return false;
    flags = it->second;
  }
  // Setting a flag runs the stop callbacks of its token (streams, calls, scripts): never under
  // the table's lock, which some of them may want.
  for (const auto& f : flags) f->store(true);
  return true;
}

InterruptGuard::InterruptGuard(std::shared_ptr<TurnTable> table, std::string session_id)
    : table_(std::move(table)), id_(std::move(session_id)), flag_(register_interrupt(*table_, id_)) {}

InterruptGuard::~InterruptGuard() { clear_interrupt(*table_, id_, flag_); }

}  // namespace agent
