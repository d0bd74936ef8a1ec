#include "proc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "proc/stat.hpp"

extern char** environ;

namespace proc {

namespace {

using namespace std::chrono_literals;

std::string sys_error(int err) { return std::strerror(err); }

// Poll interval where the kernel cannot tell us of an exit (no pidfd) or of an empty group.
constexpr auto kTick = 20ms;

int poll_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000));
}

// A pipe whose ends are both at descriptor 3 or above, so that moving the child's end onto 0, 1
// or 2 never meets itself (dup2 onto the same number would keep close-on-exec set).
Result<std::array<Fd, 2>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(sys_error(errno));
  std::array<Fd, 2> ends{Fd(p[0]), Fd(p[1])};
  for (auto& e : ends) {
    if (e.get() >= 3) continue;
    int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(sys_error(errno));
    e.reset(moved);
  }
  return ends;
}

bool name_matches(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// RAII holders of the posix_spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

// ---- ExitStatus, Fd ---------------------------------------------------------------------------

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- Environment ------------------------------------------------------------------------------

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes,
                                           const std::vector<EnvChange>& credentials) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool drop = std::ranges::any_of(kScrubbedEnv, [&](std::string_view n) { return name_matches(entry, n); }) ||
                std::ranges::any_of(changes, [&](const EnvChange& c) { return name_matches(entry, c.name); });
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& c : changes) {
    // A later change of the same name wins.
    std::erase_if(env, [&](const std::string& e) { return name_matches(e, c.name); });
    bool scrubbed = std::ranges::find(kScrubbedEnv, c.name) != kScrubbedEnv.end();
    if (c.value && !scrubbed) env.push_back(c.name + "=" + *c.value);
  }
  if (!credentials.empty()) env.push_back("QAV_CREDENTIALS_FD=" + std::to_string(kCredentialsFd));
  return env;
}

std::optional<std::string> take_credential(const char* name) {
  static std::mutex mu;
  static std::optional<std::map<std::string, std::string, std::less<>>> handed;
  std::lock_guard lock(mu);
  if (!handed) {
    handed.emplace();
    const char* fd_text = std::getenv("QAV_CREDENTIALS_FD");
    if (fd_text && std::string_view(fd_text) == std::to_string(kCredentialsFd)) {
      std::string all;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(kCredentialsFd, buf, sizeof buf);
        if (n > 0) {
          all.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      ::close(kCredentialsFd);
      // NAME=value entries, each ended by a NUL byte.
      for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        const std::string_view entry(all.data() + at, end - at);
        if (auto eq = entry.find('='); eq != std::string_view::npos) {
          handed->insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
        at = end + 1;
      }
    }
    ::unsetenv("QAV_CREDENTIALS_FD");
  }
  std::optional<std::string> out;
  if (auto it = handed->find(std::string_view(name)); it != handed->end()) {
    out = std::move(it->second);
    handed->erase(it);
  } else if (const char* v = std::getenv(name)) {
    out = std::string(v);
  }
  ::unsetenv(name);
  return out;
}

// ---- Spawning ---------------------------------------------------------------------------------

Result<Child> spawn(const Command& cmd) {
  if (cmd.program.empty()) return fail(sys_error(ENOENT));
  SpawnActions fa;
  // Our ends of the pipes, and the child's ends that we close once it has started.
  Fd ours[3];
  Fd theirs[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa.a, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        // The child reads standard input from the pipe's read end and writes the others.
        const int child_end = fd == 0 ? 0 : 1;
        ours[fd] = std::move((*p)[1 - child_end]);
        theirs[fd] = std::move((*p)[child_end]);
        posix_spawn_file_actions_adddup2(&fa.a, theirs[fd].get(), fd);
        break;
      }
    }
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa.a, cmd.cwd->c_str());
  // Credentials go on a pipe, written whole before the child starts (they are a few hundred
  // bytes, well within a pipe's buffer) and read by the child at kCredentialsFd.
  Fd credentials_in;
  if (!cmd.credentials.empty()) {
    std::string all;
    for (const auto& c : cmd.credentials) {
      if (c.value) all += c.name + "=" + *c.value + '\0';
    }
    auto p = make_pipe();
    if (!p) return fail(p.error());
    if (::write((*p)[1].get(), all.data(), all.size()) != static_cast<ssize_t>(all.size())) return fail(sys_error(errno));
    credentials_in = std::move((*p)[0]);
    posix_spawn_file_actions_adddup2(&fa.a, credentials_in.get(), kCredentialsFd);
  }
  // Descriptors of other threads that were opened without close-on-exec must not leak in: a
  // leaked pipe end would keep another child's output open after that child has ended.
  posix_spawn_file_actions_addclosefrom_np(&fa.a, cmd.credentials.empty() ? 3 : kCredentialsFd + 1);

  SpawnAttr at;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&at.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at.a, 0);
  posix_spawnattr_setsigmask(&at.a, &none);
  posix_spawnattr_setsigdefault(&at.a, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(cmd.env, cmd.credentials);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, cmd.program.c_str(), &fa.a, &at.a, argv.data(), envp.data())
                  : ::posix_spawn(&pid, cmd.program.c_str(), &fa.a, &at.a, argv.data(), envp.data());
  if (rc != 0) return fail(sys_error(rc));

  Child c;
  c.pid_ = pid;
  c.in_ = std::move(ours[0]);
  c.out_ = std::move(ours[1]);
  c.err_ = std::move(ours[2]);
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) c.pidfd_.reset(pfd);
  return c;
}

// ---- Child ------------------------------------------------------------------------------------

Child::~Child() {
  if (pid_ > 0 && !reaped()) {
    signal_group(SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::exchange(o.status_, std::nullopt)),
      lost_(std::exchange(o.lost_, false)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = std::exchange(o.status_, std::nullopt);
    lost_ = std::exchange(o.lost_, false);
  }
  return *this;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0 || lost_) return fail(sys_error(ECHILD));
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus(st);
      pidfd_.reset();
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    lost_ = true;
    return fail(sys_error(errno));
  }
}

Result<std::optional<ExitStatus>> Child::wait_until(const util::Deadline& deadline, std::stop_token stop) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake) {
    on_stop.emplace(stop, std::function<void()>([fd = wake.get()] {
                      uint64_t one = 1;
                      (void)!::write(fd, &one, sizeof one);
                    }));
  }
  for (;;) {
    auto st = try_wait();
    if (!st || *st) return st;
    if (stop.stop_requested() || deadline.expired()) return std::optional<ExitStatus>{};
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (wake) fds[n++] = {wake.get(), POLLIN, 0};
    auto wait = deadline.remaining();
    if (!pidfd_ || !wake) wait = std::min<std::chrono::steady_clock::duration>(wait, kTick);
    ::poll(fds, n, poll_ms(wait));
  }
}

void Child::signal_group(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

bool Child::group_alive() const { return pid_ > 0 && group_running(pid_); }

void Child::terminate_group(std::chrono::milliseconds grace, std::chrono::milliseconds reap_wait) {
  if (pid_ <= 0) return;
  signal_group(SIGTERM);
  // A stopped process acts on TERM only once continued.
  signal_group(SIGCONT);
  util::Deadline until(grace);
  for (;;) {
    (void)try_wait();
    if (reaped() && !group_alive()) return;
    if (until.expired()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until.remaining(), kTick));
  }
  signal_group(SIGKILL);
  if (!reaped()) (void)wait_until(util::Deadline(reap_wait));
}

}  // namespace proc
