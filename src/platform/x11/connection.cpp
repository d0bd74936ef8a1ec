#include "platform/x11/connection.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace platform::x11 {

namespace {

// What went wrong on one of our connections since its last check.
struct Trap {
  std::string error;
  bool lost = false;
};

std::mutex traps_mu;
std::map<Display*, Trap>& traps() {
  static std::map<Display*, Trap> t;
  return t;
}

XErrorHandler prev_error = nullptr;
XIOErrorHandler prev_io = nullptr;

int on_error(Display* dpy, XErrorEvent* ev) {
  {
    std::lock_guard lock(traps_mu);
    if (auto it = traps().find(dpy); it != traps().end()) {
      if (it->second.error.empty()) {
        char text[256] = {0};
        XGetErrorText(dpy, ev->error_code, text, sizeof text - 1);
        it->second.error = fmt::format("X error {} (request {}.{})", text, static_cast<int>(ev->request_code),
                                       static_cast<int>(ev->minor_code));
      }
      return 0;
    }
  }
  return prev_error ? prev_error(dpy, ev) : 0;
}

int on_io_error(Display* dpy) {
  {
    std::lock_guard lock(traps_mu);
    if (auto it = traps().find(dpy); it != traps().end()) {
      it->second.lost = true;
      return 0;
    }
  }
  return prev_io ? prev_io(dpy) : 0;
}

// Returning instead of exiting leaves the connection marked broken; its calls then fail fast.
void on_io_exit(Display*, void*) {}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    prev_error = XSetErrorHandler(on_error);
    prev_io = XSetIOErrorHandler(on_io_error);
  });
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string missing_display(const std::string& display) {
  const std::string wayland = env("WAYLAND_DISPLAY");
  if (display.empty()) {
    if (!wayland.empty())
      return fmt::format("no X display: DISPLAY is not set in this Wayland session (WAYLAND_DISPLAY={}); "
                         "desktop control needs an X11 session or XWayland",
                         wayland);
    return "no X display: DISPLAY is not set";
  }
  if (!wayland.empty())
    return fmt::format("cannot open X display \"{}\" (Wayland session: is XWayland running?)", display);
  return fmt::format("cannot open X display \"{}\"", display);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open() {
  install_handlers();
  const std::string name = env("DISPLAY");
  if (name.empty()) return fail(missing_display(name));
  Display* dpy = XOpenDisplay(name.c_str());
  if (dpy == nullptr) return fail(missing_display(name));
  {
    std::lock_guard lock(traps_mu);
    traps()[dpy] = Trap{};
  }
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
  return std::unique_ptr<Connection>(new Connection(dpy, name));
}

Connection::~Connection() {
  XCloseDisplay(dpy_);
  std::lock_guard lock(traps_mu);
  traps().erase(dpy_);
}

Result<void> Connection::check() {
  std::lock_guard lock(traps_mu);
  Trap& t = traps()[dpy_];
  if (t.lost) return fail("lost the connection to X display \"{}\"", name_);
  if (!t.error.empty()) {
    std::string e = std::move(t.error);
    t.error.clear();
    return fail(std::move(e));
  }
  return {};
}

bool Connection::lost() const {
  std::lock_guard lock(traps_mu);
  auto it = traps().find(dpy_);
  return it != traps().end() && it->second.lost;
}

Result<void> Connection::sync() {
  {
    std::lock_guard lock(traps_mu);
    if (traps()[dpy_].lost) return fail("lost the connection to X display \"{}\"", name_);
  }
  XSync(dpy_, False);
  return check();
}

}  // namespace platform::x11
