#include "test_paths.hpp"

#if QAV_TEST_DESKTOP

#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_support.hpp"
#include "util/utf8.hpp"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

bool reap(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The character a key symbol types, for Latin-1 and Unicode symbols.
std::string keysym_text(KeySym ks) {
  char32_t cp = 0;
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) cp = static_cast<char32_t>(ks);
  else if ((ks & 0xff000000) == 0x01000000) cp = static_cast<char32_t>(ks & 0x00ffffff);
  if (cp == 0) return {};
  std::string out;
  util::append_utf8(out, cp);
  return out;
}

}  // namespace

bool Xvfb::installed() { return !qav_test::find_program("Xvfb").empty(); }

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server goes with the test process, even when the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "fork failed";
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (got.find('\n') == std::string::npos) {
    error_ = "Xvfb did not announce its display";
    return;
  }
  display_ = ":" + got.substr(0, got.find('\n'));
}

namespace {

// Whether a connect to the X server's socket (the abstract one, else the file) is taken.
bool accepts_connections(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t at = abstract ? 1 : 0;
  if (path.size() + at >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + at, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return taken;
}

}  // namespace

void Xvfb::kill_now() {
  if (pid_ <= 0) return;
  // The display stays dead while this object lives: another suite's server takes a number whose
  // lock names a dead process, and a test of the lost server would then reach that one. So the
  // lock names this process, which is alive, before the server goes (a killed one leaves it).
  held_lock_ = "/tmp/.X" + display_.substr(1) + "-lock";
  if (FILE* f = std::fopen(held_lock_.c_str(), "w")) {
    std::fprintf(f, "%10d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  ::kill(pid_, SIGKILL);
  reap(pid_, 10s);
  pid_ = -1;
  // A child the server started (its keymap compiler) may hold the listening sockets a while
  // longer, so that a new connection is taken and then dropped. Gone means refused.
  const std::string n = display_.substr(1);
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (!accepts_connections("/tmp/.X11-unix/X" + n, true) && !accepts_connections("/tmp/.X11-unix/X" + n, false)) break;
    std::this_thread::sleep_for(20ms);
  }
}

Xvfb::~Xvfb() {
  if (!held_lock_.empty()) {
    ::unlink(held_lock_.c_str());
    ::unlink(("/tmp/.X11-unix/X" + display_.substr(1)).c_str());
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
  }
}

struct XRecorder::Impl {
  Display* dpy = nullptr;
  Window win = 0;
  std::atomic<bool> stop{false};
};

XRecorder::XRecorder(const std::string& display) : impl_(std::make_unique<Impl>()) {
  XInitThreads();
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  impl_->dpy = dpy;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(dpy, screen);
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  impl_->win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                             DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, impl_->win);
  // Focus can only go to a viewable window: wait for the map.
  for (::XEvent ev;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == impl_->win) break;
  }
  XSetInputFocus(dpy, impl_->win, RevertToParent, CurrentTime);
  XSync(dpy, False);
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

XRecorder::~XRecorder() {
  impl_->stop = true;
  if (thread_.joinable()) thread_.join();
  if (impl_->dpy != nullptr) XCloseDisplay(impl_->dpy);
}

void XRecorder::run() {
  Display* dpy = impl_->dpy;
  while (!impl_->stop) {
    if (XPending(dpy) == 0) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    ::XEvent ev;
    XNextEvent(dpy, &ev);
    RecordedEvent r{};
    switch (ev.type) {
      case KeyPress:
      case KeyRelease: {
        // The server's own map, read now: Xlib's cached XKB map can lag behind a change that a
        // typing client makes just before the key.
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
        KeySym ks = NoSymbol;
        if (syms != nullptr && per > 0) {
          KeySym lower = syms[0], upper = per > 1 ? syms[1] : NoSymbol;
          if (upper == NoSymbol) XConvertCase(syms[0], &lower, &upper);
          ks = (ev.xkey.state & ShiftMask) && upper != NoSymbol ? upper : lower;
        }
        if (syms != nullptr) XFree(syms);
        const char* name = XKeysymToString(ks);
        r.kind = ev.type == KeyPress ? RecordedEvent::KeyDown : RecordedEvent::KeyUp;
        r.detail = ev.xkey.keycode;
        r.key = name ? name : "";
        r.text = keysym_text(ks);
        r.state = ev.xkey.state;
        r.x = ev.xkey.x_root;
        r.y = ev.xkey.y_root;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        r.kind = ev.type == ButtonPress ? RecordedEvent::ButtonDown : RecordedEvent::ButtonUp;
        r.detail = ev.xbutton.button;
        r.state = ev.xbutton.state;
        r.x = ev.xbutton.x_root;
        r.y = ev.xbutton.y_root;
        break;
      default:
        continue;
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(r));
  }
}

std::vector<RecordedEvent> XRecorder::events() {
  std::lock_guard lock(mu_);
  return events_;
}

bool XRecorder::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done(events())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string XRecorder::typed() {
  std::string out;
  for (const auto& e : events())
    if (e.kind == RecordedEvent::KeyDown) out += e.text;
  return out;
}

bool XRecorder::any_key_down() {
  // A connection of its own: the recorder's belongs to its thread.
  Display* dpy = XOpenDisplay(DisplayString(impl_->dpy));
  if (dpy == nullptr) return false;
  char keys[32] = {0};
  XQueryKeymap(dpy, keys);
  XCloseDisplay(dpy);
  for (char k : keys)
    if (k != 0) return true;
  return false;
}

}  // namespace testsupport

#endif
