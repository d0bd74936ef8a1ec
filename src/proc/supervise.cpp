#include "proc/supervise.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace proc {

namespace {

using namespace std::chrono_literals;
using Dur = std::chrono::steady_clock::duration;

constexpr auto kTick = 20ms;
constexpr size_t kChunk = 64 * 1024;

void set_nonblocking(const Fd& fd, bool on = true) {
  if (!fd) return;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this process. The
// signal is blocked on this thread while the child is fed, and one that our write raised is
// taken off the pending set before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
    sigset_t p;
    sigpending(&p);
    was_pending_ = sigismember(&p, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    sigset_t p;
    sigpending(&p);
    if (!was_pending_ && sigismember(&p, SIGPIPE) == 1) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

struct Reader {
  Fd fd;
  Stream* st;
};

// Reads what is there without blocking. True when the cap was passed with abort_over_cap.
bool read_some(Reader& r, const Supervision& s) {
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(r.fd.get(), buf, sizeof buf);
    if (n > 0) {
      size_t room = s.keep_bytes - std::min(s.keep_bytes, r.st->bytes.size());
      r.st->bytes.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
      r.st->total += static_cast<size_t>(n);
      if (s.abort_over_cap && r.st->total > s.keep_bytes) {
        r.fd.reset();
        return true;
      }
      continue;
    }
    if (n == 0) {
      r.fd.reset();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.st->error = std::strerror(errno);
      r.fd.reset();
    }
    return false;
  }
}

}  // namespace

Outcome supervise(Child& child, const Supervision& s) {
  Outcome o;
  Reader readers[2] = {{std::move(child.out()), &o.out}, {std::move(child.err()), &o.err}};
  for (auto& r : readers) set_nonblocking(r.fd);
  Fd in = std::move(child.in());
  if (!s.input) in.reset();  // nothing to feed: the child sees the end of its input at once
  set_nonblocking(in);
  std::string_view pending = s.input ? std::string_view(*s.input) : std::string_view();
  SigpipeBlock sigpipe_guard;

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake) {
    on_stop.emplace(s.stop, std::function<void()>([fd = wake.get()] {
                      uint64_t one = 1;
                      (void)!::write(fd, &one, sizeof one);
                    }));
  }

  bool draining = false;
  util::Deadline drain_until = util::Deadline::never();
  auto start_drain = [&] {
    draining = true;
    drain_until = util::Deadline(s.drain_grace);
    in.reset();
  };
  auto note_wait = [&] {
    if (child.reaped()) return;
    auto r = child.try_wait();
    if (!r) o.wait_error = r.error();
  };
  auto end_group = [&](End why) {
    o.end = why;
    in.reset();
    child.terminate_group(s.kill_grace, s.reap_wait);
    if (!child.status() && !o.wait_error) note_wait();
    start_drain();
  };

  for (;;) {
    if (draining) {
      if ((!readers[0].fd && !readers[1].fd) || drain_until.expired() || s.stop.stop_requested()) break;
    } else {
      note_wait();
      if (child.reaped()) {
        start_drain();
        continue;
      }
      if (s.stop.stop_requested()) {
        end_group(End::Stopped);
        continue;
      }
      if (o.over_cap) {
        end_group(End::OverCap);
        continue;
      }
      if (s.deadline.expired()) {
        if (s.keep_running_at_deadline) {
          o.end = End::Running;
          for (auto& r : readers) set_nonblocking(r.fd, false);
          child.out() = std::move(readers[0].fd);
          child.err() = std::move(readers[1].fd);
          return o;
        }
        end_group(End::TimedOut);
        continue;
      }
    }

    pollfd fds[5];
    nfds_t n = 0;
    int idx_reader[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (readers[i].fd) {
        idx_reader[i] = static_cast<int>(n);
        fds[n++] = {readers[i].fd.get(), POLLIN, 0};
      }
    }
    int idx_in = -1;
    if (in) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    bool exit_watched = false;
    if (!draining && child.exit_fd() >= 0) {
      fds[n++] = {child.exit_fd(), POLLIN, 0};
      exit_watched = true;
    }
    if (wake) fds[n++] = {wake.get(), POLLIN, 0};

    Dur wait = draining ? drain_until.remaining() : s.deadline.remaining();
    if (!draining && !exit_watched) wait = std::min<Dur>(wait, kTick);
    if (!wake) wait = std::min<Dur>(wait, kTick);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    int rc = ::poll(fds, n, static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000)));
    if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(kTick);
    if (rc <= 0) continue;

    for (int i = 0; i < 2; ++i) {
      if (idx_reader[i] >= 0 && fds[idx_reader[i]].revents != 0) {
        if (read_some(readers[i], s)) o.over_cap = true;
      }
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      for (;;) {
        if (pending.empty()) {
          in.reset();
          break;
        }
        ssize_t w = ::write(in.get(), pending.data(), std::min(pending.size(), kChunk));
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        in.reset();  // the child closed its input or exited: what it did not take is dropped
        break;
      }
    }
  }
  o.status = child.status();
  return o;
}

Result<Outcome> run(const Command& cmd, const Supervision& s) {
  Command c = cmd;
  if (s.input) c.in = Stdio::Pipe;
  auto child = spawn(c);
  if (!child) return fail(child.error());
  return supervise(*child, s);
}

}  // namespace proc
