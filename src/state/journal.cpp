#include "state/journal.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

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

// Holds the journal for a read or a merge; letting go, writes the lines that waited for it.
// The shared lock kept after a write is let go first: a read or a merge locks the file itself.
class Journal::Hold {
 public:
  explicit Hold(Journal& j) : j_(j) {
    j_.lock_io();
    j_.drop_shared();
  }
  ~Hold() {
    j_.mu_.unlock();
    j_.write_left();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Journal& j_;
};

Journal::Journal(std::filesystem::path store_path) : path_(std::move(store_path)) { path_ += ".journal"; }

Journal::~Journal() {
  std::optional<util::Task> releaser;
  {
    std::lock_guard r(release_mu_);
    releaser = std::move(releaser_);
  }
  if (releaser) {
    releaser->request_stop();
    releaser->wait();
  }
  if (fd_ >= 0) ::close(fd_);  // lets go of a kept lock too
}

void Journal::lock_io() {
  // Writers of append_soon() let go of the journal and leave their lines to this holder.
  io_wanted_.fetch_add(1);
  mu_.lock();
  io_wanted_.fetch_sub(1);
}

void Journal::drop_shared() {
  if (!shared_held_) return;
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  shared_held_ = false;
}

void Journal::arm_release() {
  std::unique_lock r(release_mu_);
  release_due_ = true;
  if (!releaser_) {
    try {
      releaser_ = util::spawn("journal-unlock", [this](std::stop_token st) {
        std::unique_lock w(release_mu_);
        while (release_cv_.wait(w, st, [&] { return release_due_; })) {
          release_due_ = false;
          w.unlock();
          util::sleep_for(st, kLinger);
          lock_io();
          if (shared_held_) {
            drop_shared();
            // Held a moment longer: a merge of another process that the unlock woke takes the
            // file before this process's next write locks it again. Lines meanwhile wait.
            std::this_thread::sleep_for(kGrace);
          }
          mu_.unlock();
          write_left();
          w.lock();
        }
      });
    } catch (const std::system_error& e) {
      util::log("{}: cannot start the lock releaser: {}", path_.string(), e.what());
      release_due_ = false;
      r.unlock();
      {
        std::lock_guard io(mu_);
        drop_shared();
      }
      write_left();
      return;
    }
  }
  release_cv_.notify_one();
}

int Journal::open_fd() {
  // Only a regular file is a journal: a FIFO would block writes once full, a device such as
  // /dev/zero never ends a read. Something else in its place is moved aside for a fresh one.
  // (O_NONBLOCK keeps the open itself from waiting; it means nothing to a regular file.)
  for (int attempt = 0; fd_ < 0 && attempt < 2; ++attempt) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) break;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      fd_ = fd;
      break;
    }
    ::close(fd);
    if (!util::set_aside_corrupt(path_, util::read_error_text(util::kNotRegularFile))) break;
  }
  return fd_;
}

void Journal::wake_waiters() {
  if (waiters_.load() == 0) return;
  // A waiter checks under done_mu_, so one that checked before the change is asleep once the
  // lock is ours.
  { std::lock_guard d(done_mu_); }
  done_cv_.notify_all();
}

void Journal::wait_for_writer(const std::function<bool()>& done) {
  std::unique_lock d(done_mu_);
  waiters_.fetch_add(1);
  done_cv_.wait(d, done);
  waiters_.fetch_sub(1);
}

void Journal::write_batches(std::unique_lock<util::Spin>& g, bool wait_io) {
  writing_.store(true);
  std::unique_lock io(mu_, std::defer_lock);
  // The shared flock taken here is kept past the turn when writes come in a row (the releaser
  // lets it go a moment later); after a lone write it goes at once, so that a process that
  // writes now and then starts no releaser thread.
  bool took = false;
  auto let_go = [&] {  // batch_ not held
    const bool keep = took && in_row_ && lingers_.load();
    if (took && !keep) drop_shared();
    io.unlock();
    if (keep) arm_release();
    took = false;
  };
  int run = 0;
  for (;;) {
    if (open_.empty()) {
      if (!io.owns_lock()) break;
      g.unlock();
      let_go();
      g.lock();
      continue;  // lines that came meanwhile are this writer's still
    }
    // While a read or a merge holds the journal, a line of append_soon() waits in the open batch
    // and the holder writes it as it lets go (write_left), so no handler waits for a merge.
    if (!io.owns_lock() && !wait_io && (io_wanted_.load() > 0 || !io.try_lock())) break;
    const uint64_t seq = open_seq_++;
    const bool soon = open_soon_;
    open_soon_ = false;
    const uint32_t appends = std::exchange(open_appends_, 0);
    const bool stamped = std::exchange(open_stamped_, false);
    spare_.swap(open_);  // the next batch gathers in the buffer the last write emptied
    g.unlock();
    if (!io.owns_lock()) io.lock();
    bool ok = false;
    const auto now = std::chrono::steady_clock::now();
    in_row_ = now - last_write_ < kLinger;
    last_write_ = now;
    if (int fd = open_fd(); fd >= 0) {
      if (!shared_held_) {
        // A lock that cannot be taken lets the writer go on unlocked.
        int rc;
        while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
        took = shared_held_ = rc == 0;
      }
      std::optional<WriteStamps> stamps;
      struct stat st{};
      if (stamped && shared_held_ && ::fstat(fd, &st) == 0) stamps.emplace().before = util::stamp_of(st);
      ok = write_whole(fd, spare_);
      if (stamps && ok && ::fstat(fd, &st) == 0) {
        stamps->after = util::stamp_of(st);
      } else {
        stamps.reset();
      }
      if (stamped) {
        std::lock_guard d(done_mu_);
        stamped_seq_ = seq;
        stamped_ = stamps;
      }
    }
    // Now and then the journal is let go, and at once when a read, a merge or the releaser wants
    // it, so that they get their turn.
    if (++run % 32 == 0 || io_wanted_.load() > 0) let_go();
    if (!ok) {
      if (soon) {
        std::lock_guard u(unwritten_mu_);
        unwritten_ += spare_;
        constexpr size_t kKeep = 4 << 20;
        if (unwritten_.size() > kKeep) {
          const size_t nl = unwritten_.find('\n', unwritten_.size() - kKeep);
          const size_t cut = nl == std::string::npos ? unwritten_.size() : nl + 1;
          unwritten_.erase(0, cut);
          unwritten_start_ += cut;
        }
      }
      if (appends > 0) {
        std::lock_guard d(done_mu_);
        failed_[seq] = appends;
      }
    }
    // A batch that piled up while the journal was held does not keep its room for good.
    if (spare_.capacity() > (1u << 20)) spare_ = std::string();
    spare_.clear();
    // Those waiting in append() see their batch done now, not at the end of the turn.
    done_seq_.store(seq);
    wake_waiters();
    g.lock();
  }
  writing_.store(false);
  wake_waiters();
}

bool Journal::write_whole(int fd, std::string_view data) {
  // Where each piece of the write landed: at the file's end as it was at that moment (other
  // processes append between the pieces).
  std::vector<std::pair<off_t, size_t>> landed;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    landed.emplace_back(end < 0 ? -1 : end - n, static_cast<size_t>(n));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (data.empty()) return true;
  // A write cut short (a full disk) would leave a line without its end, which the next line
  // appended would join into one that no reader takes. What went out is blanked instead: readers
  // skip empty lines, and the lines of the batch count as not written. Overwriting takes no room.
  if (landed.empty()) return false;
  const int wfd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // pwrite through O_APPEND appends
  if (wfd < 0) return false;
  for (const auto& [at, len] : landed) {
    if (at < 0) continue;
    const std::string blanks(len, '\n');
    for (size_t done = 0; done < len;) {
      const ssize_t w = ::pwrite(wfd, blanks.data() + done, len - done, at + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
  ::close(wfd);
  return false;
}

void Journal::write_left() {
  std::unique_lock g(batch_);
  if (!writing_.load() && !open_.empty()) write_batches(g, true);
}

bool Journal::append(std::string_view line) {
  return append_line(line, nullptr);
}

bool Journal::append(std::string_view line, std::optional<WriteStamps>& stamps) {
  stamps.reset();
  return append_line(line, &stamps);
}

bool Journal::append_line(std::string_view line, std::optional<WriteStamps>* stamps) {
  std::unique_lock g(batch_);
  open_.append(line);
  open_.push_back('\n');
  ++open_appends_;
  if (stamps) open_stamped_ = true;
  const uint64_t mine = open_seq_;
  for (;;) {
    // Without a write under way this thread writes (its line's batch is still open, or was left
    // open by a writer that found the journal held by a merge).
    if (!writing_.load()) write_batches(g, true);
    g.unlock();
    wait_for_writer([&] { return done_seq_.load() >= mine || !writing_.load(); });
    if (done_seq_.load() >= mine) {
      std::lock_guard d(done_mu_);
      if (stamps && stamped_seq_ == mine) *stamps = stamped_;
      auto it = failed_.find(mine);
      if (it == failed_.end()) return true;
      if (--it->second == 0) failed_.erase(it);
      return false;
    }
    g.lock();
  }
}

void Journal::append_soon(std::string_view line) {
  std::unique_lock g(batch_);
  open_.append(line);
  open_.push_back('\n');
  open_soon_ = true;
  if (!writing_.load()) write_batches(g, false);  // else the writer takes it with its next batch
}

void Journal::settle() {
  std::unique_lock g(batch_);
  for (;;) {
    if (!writing_.load()) {
      if (!open_.empty()) write_batches(g, true);
      return;
    }
    g.unlock();
    wait_for_writer([&] { return !writing_.load(); });
    g.lock();
  }
}

std::string Journal::unwritten(uint64_t* mark) {
  std::lock_guard g(unwritten_mu_);
  if (mark) *mark = unwritten_start_ + unwritten_.size();
  return unwritten_;
}

void Journal::drop_unwritten(uint64_t mark) {
  std::lock_guard g(unwritten_mu_);
  if (mark <= unwritten_start_) return;
  const auto n = static_cast<size_t>(std::min<uint64_t>(mark - unwritten_start_, unwritten_.size()));
  unwritten_.erase(0, n);
  unwritten_start_ += n;
}

int Journal::open_existing() {
  // A journal that is not there is not created by reading it.
  if (fd_ < 0) {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return -1;
  }
  return open_fd();
}

std::string Journal::read() {
  Hold g(*this);
  int fd = open_existing();
  if (fd < 0) return {};
  Flock lock(fd, LOCK_EX);
  return read_from(fd, 0);
}

std::string Journal::read_tail(size_t max_bytes, size_t* size) {
  *size = 0;
  Hold g(*this);
  int fd = open_existing();
  if (fd < 0) return {};
  Flock lock(fd, LOCK_EX);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  const auto total = static_cast<size_t>(st.st_size);
  *size = total;
  if (total <= max_bytes) return read_from(fd, 0);
  // One byte more, to tell whether the first line read starts a line.
  const auto from = static_cast<off_t>(total - max_bytes - 1);
  std::string text = read_from(fd, from);
  text.resize(std::min(text.size(), total - static_cast<size_t>(from)));
  const size_t nl = text.find('\n');
  text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  return text;
}

size_t Journal::size() {
  struct stat st{};
  bool known = false;
  {
    std::lock_guard g(mu_);  // for fd_; a kept lock stays, since the file is not read
    known = fd_ >= 0 ? ::fstat(fd_, &st) == 0 : ::stat(path_.c_str(), &st) == 0;
  }
  write_left();
  return known && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
}

void Journal::drop_front(size_t n) {
  if (n == 0) return;
  Hold g(*this);
  int fd = open_fd();
  if (fd < 0) return;
  Flock lock(fd, LOCK_EX);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const auto size = static_cast<size_t>(st.st_size);
  if (size <= n) {
    (void)!::ftruncate(fd, 0);
    return;
  }
  // Lines appended since the merge's read follow. Cutting the file and writing them back would
  // lose them to a kill between the two steps, so the folded lines are blanked in place instead
  // (readers skip empty lines; a kill midway leaves lines that were folded already), and the
  // whole blocks of blanks are then cut off in one step where the file system can. Elsewhere the
  // blanks stay until a merge folds the whole journal and empties it.
  // A descriptor of its own: on Linux a pwrite() through an O_APPEND one lands at the end.
  const int wfd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (wfd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wfd};
  const std::string blanks(std::min<size_t>(n, 1 << 20), '\n');
  for (size_t at = 0; at < n;) {
    const size_t len = std::min(blanks.size(), n - at);
    const ssize_t w = ::pwrite(wfd, blanks.data(), len, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
  const auto block = static_cast<size_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
  if (const size_t whole = n / block * block; whole > 0)
    (void)::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(whole));
}

bool Journal::blank_line(std::string_view line) {
  if (line.empty()) return false;
  Hold g(*this);
  int fd = open_existing();
  if (fd < 0) return false;
  Flock lock(fd, LOCK_EX);
  const std::string text = read_from(fd, 0);
  size_t at = text.starts_with(line) && text.size() > line.size() && text[line.size()] == '\n' ? 0 : std::string::npos;
  if (at == std::string::npos) {
    std::string wanted = "\n";
    wanted += line;
    wanted += '\n';
    at = text.find(wanted);
    if (at == std::string::npos) return false;
    ++at;
  }
  struct stat st{};
  const bool stamped = ::fstat(fd, &st) == 0;
  // A descriptor of its own: on Linux a pwrite() through an O_APPEND one lands at the end.
  const int wfd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (wfd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wfd};
  const std::string blanks(line.size(), '\n');
  for (size_t done = 0; done < blanks.size();) {
    const ssize_t w = ::pwrite(wfd, blanks.data() + done, blanks.size() - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  // The size stays: a write within the same tick of the clock would leave the stamp as it was.
  if (stamped) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec next = st.st_mtim;
    if (++next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec = 0;
      ++next.tv_sec;
    }
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) next = now;
    const timespec times[2] = {{0, UTIME_OMIT}, next};
    (void)::futimens(wfd, times);
  }
  return true;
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
