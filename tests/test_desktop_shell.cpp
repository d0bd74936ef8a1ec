// The desktop application itself, end to end: the real program under its own Xvfb and a
// private session bus (dbus-daemon), each test in temporary data, configuration and runtime
// folders. The window is looked at with xdotool, xwininfo and xprop, closed and grabbed against
// with small python3-xlib clients, the tray indicator is received by a StatusNotifierWatcher
// written with python3-dbus (tests/desktop/sni_watcher.py), and files are dragged onto the window
// from a python3-gi source (tests/desktop/drag_source.py). Every process is ended by its pid.
#include "test_paths.hpp"

#if QAV_TEST_DESKTOP

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "guardian/watch.hpp"
#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::run_process;

namespace {

constexpr const char* kDebianPython = "/usr/bin/python3";

// python3-xlib: sends the window manager's close request (WM_DELETE_WINDOW) to a window.
constexpr const char* kCloseScript = R"(
import sys
from Xlib import X, display
from Xlib.protocol import event
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
proto = d.intern_atom('WM_PROTOCOLS')
delete = d.intern_atom('WM_DELETE_WINDOW')
ev = event.ClientMessage(window=w, client_type=proto, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(ev, event_mask=0)
d.flush()
d.sync()
)";

// python3-xlib: holds Alt+Shift+Q (with the lock modifiers) on the root window until killed.
constexpr const char* kGrabScript = R"(
import sys, time
from Xlib import X, XK, display
d = display.Display()
root = d.screen().root
kc = d.keysym_to_keycode(XK.string_to_keysym('q'))
for extra in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
    root.grab_key(kc, X.Mod1Mask | X.ShiftMask | extra, True, X.GrabModeAsync, X.GrabModeAsync)
d.sync()
print('held', flush=True)
while True:
    time.sleep(1)
)";

// python3-xlib: a summary of a window's pixels (size, its most common colour and that colour's
// share, the number of dark pixels) as one JSON line; with a second argument, the picture is
// also written there as a PNG, to be looked at.
constexpr const char* kShotScript = R"(
import sys, json, collections, struct, zlib
from Xlib import X, display
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
g = w.get_geometry()
px = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xffffffff).data
counts = collections.Counter(px[i:i + 3] for i in range(0, len(px), 4))
(common, n), = counts.most_common(1)
dark = sum(c for k, c in counts.items() if max(k) < 110)
colour = sum(c for k, c in counts.items() if max(k) - min(k) > 120)
if len(sys.argv) > 2:
    src, rgb = bytes(px), bytearray(g.width * g.height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = src[2::4], src[1::4], src[0::4]
    rows = b''.join(b'\0' + rgb[y * g.width * 3:(y + 1) * g.width * 3] for y in range(g.height))
    chunk = lambda t, b: struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b))
    with open(sys.argv[2], 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', g.width, g.height, 8, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
print(json.dumps({"width": g.width, "height": g.height, "background": list(common),
                  "share": n / (len(px) // 4), "dark": dark, "colour": colour}))
)";

// python3-xlib: the colour of one pixel of a window ("r g b").
constexpr const char* kPixelScript = R"(
import sys
from Xlib import X, display
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
px = w.get_image(int(sys.argv[2]), int(sys.argv[3]), 1, 1, X.ZPixmap, 0xffffffff).data
print(px[2], px[1], px[0])
)";

// How long the program may take to show its window: seconds as it ships, but on a machine busy
// with other suites (or a sanitizer build, several at once) its web view may take a minute or more.
// Nothing waits this long unless the answer is late, so it is a bound on a broken run only.
constexpr std::chrono::milliseconds kWindowLimit = std::chrono::seconds(120);

// How long a helper command (xdotool, xprop, xwininfo, a python3 client) may run: a fraction of
// a second as a rule, many seconds on a busy machine. No time of the program's is measured by it,
// so only a helper that hangs meets it; the suite's own time-out bounds the test.
constexpr std::chrono::milliseconds kHelperLimit = std::chrono::seconds(120);

bool desktop_shell_tools_present(std::string& missing) {
  for (const char* p : {"Xvfb", "xdotool", "xwininfo", "xprop", "dbus-daemon"})
    if (qav_test::find_program(p).empty()) {
      missing = p;
      return false;
    }
  if (::access(kDebianPython, X_OK) != 0 ||
      run_process({kDebianPython, "-c", "import Xlib, dbus, gi"}, {}, kHelperLimit).exit_code != 0) {
    missing = "python3-xlib / python3-dbus / python3-gi";
    return false;
  }
  return true;
}

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!desktop_shell_tools_present(missing)) GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh)";
    xvfb_ = std::make_unique<testsupport::Xvfb>(1920, 1080);
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    bus_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // It prints its address once it listens; a loaded machine may take seconds to start it.
    std::string addr;
    const auto until = std::chrono::steady_clock::now() + kHelperLimit;
    while (addr.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      addr = bus_->output_so_far();
      if (addr.find('\n') == std::string::npos) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(addr.find('\n'), std::string::npos) << "dbus-daemon printed no address";
    addr.resize(addr.find('\n'));
    ::chmod(run_.path().c_str(), 0700);
    std::filesystem::create_directories(data());
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("DISPLAY", xvfb_->display()));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", addr));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("QAV_DATA_DIR", data().string()));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("XDG_CONFIG_HOME", (home_.path() / "config").string()));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("XDG_RUNTIME_DIR", run_.path().string()));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("HOME", home_.path().string()));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("NO_AT_BRIDGE", "1"));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("QAV_HEADLESS", "1"));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("QAV_WORKER_TOKEN", std::nullopt));
    env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("QAV_GUARDIAN", std::nullopt));
  }

  void TearDown() override {
    app_.reset();
    helpers_.clear();
    env_.clear();
    bus_.reset();
    xvfb_.reset();
  }

  std::filesystem::path data() const { return data_.path() / "data"; }

  void start_app() { app_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{QAV_BINARY}); }
  // The HTTP API's address once it answers, on the port the program's settings name by then (it
  // moves to another when the one asked for was taken); empty when it did not come up. It may
  // come up as late as the window does (a sanitizer build).
  std::string api_up(uint16_t asked) {
    for (auto until = std::chrono::steady_clock::now() + kWindowLimit; std::chrono::steady_clock::now() < until;) {
      const std::string base = "http://127.0.0.1:" + std::to_string(testsupport::served_port(data(), asked));
      if (testsupport::curl(base + "/api/health", {}, 5s).status == 200) return base;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  BackgroundProcess& helper(std::vector<std::string> argv) {
    helpers_.push_back(std::make_unique<BackgroundProcess>(std::move(argv)));
    return *helpers_.back();
  }

  // The id of the window with the role "main" (xdotool finds the toolkit's leader window by its
  // name as well).
  std::string main_window(std::chrono::milliseconds limit = kWindowLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto found = run_process({"xdotool", "search", "--name", "^QAV$"}, {}, kHelperLimit);
      std::istringstream ids(found.out);
      std::string id;
      while (ids >> id) {
        auto role = run_process({"xprop", "-id", id, "WM_WINDOW_ROLE"}, {}, kHelperLimit);
        if (role.out.find("\"main\"") != std::string::npos) return id;
      }
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  std::string xwininfo(const std::string& id) { return run_process({"xwininfo", "-id", id}, {}, kHelperLimit).out; }

  std::string map_state(const std::string& id) {
    std::smatch m;
    std::string info = xwininfo(id);
    if (std::regex_search(info, m, std::regex("Map State: (\\w+)"))) return m[1];
    return "?";
  }

  // The window's map state ten times over 1.5 s, then the held hotkey let go.
  std::vector<std::string> states_until_release(const std::string& id) {
    std::vector<std::string> seen;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(150ms);
      seen.push_back(map_state(id));
    }
    EXPECT_EQ(run_process({"xdotool", "keyup", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
    return seen;
  }

  // What is done to the window shows as late as the window itself may (a loaded machine).
  bool wait_map_state(const std::string& id, const std::string& want, std::chrono::milliseconds limit = kWindowLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (map_state(id) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The audit records as (action, detail) in file order.
  std::vector<std::pair<std::string, nlohmann::json>> audit() {
    std::ifstream in(data() / "audit.json");
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto j = nlohmann::json::parse(s.str(), nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& r : j) out.emplace_back(r.value("action", ""), r.value("detail", nlohmann::json()));
    return out;
  }

  bool wait_audit(const std::string& action, std::chrono::milliseconds limit = kWindowLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& [a, d] : audit())
        if (a == action) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A StatusNotifierWatcher on the session bus (tests/desktop/sni_watcher.py), once it owns the name.
  BackgroundProcess& start_watcher(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{kDebianPython, std::string(QAV_SOURCE_DIR) + "/tests/desktop/sni_watcher.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto& w = helper(std::move(argv));
    auto until = std::chrono::steady_clock::now() + kHelperLimit;
    while (w.output_so_far().find("\"ready\"") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(w.output_so_far().find("\"ready\""), std::string::npos) << "the watcher did not start";
    return w;
  }

  // The first line of the watcher's JSON output with this event name, or null after `limit`.
  static nlohmann::json watcher_event(BackgroundProcess& watcher, const std::string& name, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream lines(watcher.output_so_far());
      std::string line;
      while (std::getline(lines, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == name) return j;
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  std::vector<std::string> quit_vias() {
    std::vector<std::string> v;
    for (const auto& [a, d] : audit())
      if (a == "app.quit") v.push_back(d.value("via", ""));
    return v;
  }

  qav_test::TempDir data_, home_, run_;
  std::unique_ptr<testsupport::Xvfb> xvfb_;
  std::unique_ptr<BackgroundProcess> bus_, app_;
  std::vector<std::unique_ptr<BackgroundProcess>> helpers_;
  std::vector<std::unique_ptr<qav_test::ScopedEnv>> env_;
};

TEST_F(DesktopShell, WindowCloseSecondLaunchHotkeyAndInterrupt) {
  start_app();
  std::string win = main_window();
  ASSERT_FALSE(win.empty()) << app_->wait(1s).err;
  std::string info = xwininfo(win);
  EXPECT_NE(info.find("Width: 1120"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 740"), std::string::npos) << info;
  EXPECT_TRUE(wait_map_state(win, "IsViewable"));
  auto hints = run_process({"xprop", "-id", win, "WM_NORMAL_HINTS"}, {}, kHelperLimit).out;
  EXPECT_NE(hints.find("minimum size: 920 by 620"), std::string::npos) << hints;
  ASSERT_TRUE(wait_audit("app.start"));
  for (const auto& [a, d] : audit()) {
    if (a == "app.start") {
      EXPECT_EQ(d, nlohmann::json::object());
    }
  }

  // Closing hides the window; the process lives on.
  auto close = run_process({kDebianPython, "-c", kCloseScript, win}, {}, kHelperLimit);
  ASSERT_EQ(close.exit_code, 0) << close.err;
  EXPECT_TRUE(wait_map_state(win, "IsUnMapped"));
  EXPECT_TRUE(testsupport::process_alive(app_->pid()));

  // A second launch shows the first one's window and ends with 0.
  auto second = run_process({QAV_BINARY}, {}, 2 * kWindowLimit);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_map_state(win, "IsViewable"));
  EXPECT_EQ(main_window(), win);

  // The global hotkey hides and shows it.
  ASSERT_EQ(run_process({"xdotool", "key", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
  EXPECT_TRUE(wait_map_state(win, "IsUnMapped"));
  ASSERT_EQ(run_process({"xdotool", "key", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
  EXPECT_TRUE(wait_map_state(win, "IsViewable"));
  // Held down past the key's repeat delay, it hides the window once: its repeats change nothing.
  ASSERT_EQ(run_process({"xdotool", "keydown", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
  EXPECT_TRUE(wait_map_state(win, "IsUnMapped"));
  EXPECT_EQ(states_until_release(win), std::vector<std::string>(10, "IsUnMapped"));
  ASSERT_EQ(run_process({"xdotool", "key", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
  EXPECT_TRUE(wait_map_state(win, "IsViewable"));

  // The interrupt signal quits in order: "signal", then the exit request, exit code 0.
  ASSERT_EQ(::kill(app_->pid(), SIGINT), 0);
  auto end = app_->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(quit_vias(), (std::vector<std::string>{"signal", "exit_requested"}));
  for (const auto& [a, d] : audit()) {
    if (a == "app.quit" && d.value("via", "") == "signal") {
      EXPECT_EQ(d, (nlohmann::json{{"via", "signal"}}));
    }
  }
}

// A held hotkey acts once also when the program reads the key's repeats late, as a loop that
// stalls on a busy machine does: here the program is stopped while the key is held, and the
// server's repeats of that time wait for it in its queue.
TEST_F(DesktopShell, AHeldHotkeyActsOnceWhenItsRepeatsAreReadLate) {
  start_app();
  std::string win = main_window();
  ASSERT_FALSE(win.empty()) << app_->wait(1s).err;
  ASSERT_TRUE(wait_map_state(win, "IsViewable"));
  ASSERT_EQ(run_process({"xdotool", "keydown", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
  ASSERT_TRUE(wait_map_state(win, "IsUnMapped"));
  ASSERT_EQ(::kill(app_->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(app_->pid(), SIGCONT), 0);
  EXPECT_EQ(states_until_release(win), std::vector<std::string>(10, "IsUnMapped"));
  // The next press comes after every repeat in the queue: it shows the window again.
  ASSERT_EQ(run_process({"xdotool", "key", "alt+shift+q"}, {}, kHelperLimit).exit_code, 0);
  EXPECT_TRUE(wait_map_state(win, "IsViewable"));
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait(20s).exit_code, 0);
}

TEST_F(DesktopShell, TerminationSignalQuitsInOrderAndStartAtLoginIsWritten) {
  config::Config c;
  c.autostart = true;
  {
    std::ofstream out(data() / "config.json");
    out << config::to_file_text(c);
  }
  auto entry = home_.path() / "config" / "autostart" / "qav.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));
  start_app();
  ASSERT_FALSE(main_window().empty());
  ASSERT_TRUE(wait_audit("app.start"));
  auto until = std::chrono::steady_clock::now() + kWindowLimit;
  while (!std::filesystem::exists(entry) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec="), std::string::npos);
  EXPECT_NE(text.str().find(std::filesystem::canonical(QAV_BINARY).string()), std::string::npos) << text.str();

  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  auto end = app_->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(quit_vias(), (std::vector<std::string>{"signal", "exit_requested"}));
  bool named = false;
  for (const auto& [a, d] : audit())
    if (a == "app.quit" && d.value("via", "") == "signal") named = d.value("signal", "") == "SIGTERM";
  EXPECT_TRUE(named);
}

TEST_F(DesktopShell, TheWindowsClassIsWhatItsDesktopEntriesName) {
  config::Config c;
  c.autostart = true;
  {
    std::ofstream out(data() / "config.json");
    out << config::to_file_text(c);
  }
  // The entry an earlier version wrote, without the class: the start writes it anew.
  auto at_login = home_.path() / "config" / "autostart" / "qav.desktop";
  std::filesystem::create_directories(at_login.parent_path());
  {
    std::ofstream out(at_login);
    out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=QAV\nComment=QAV desktop agent hub\nExec=\""
        << std::filesystem::canonical(QAV_BINARY).string() << "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  }
  start_app();
  std::string id = main_window();
  ASSERT_FALSE(id.empty()) << app_->wait(1s).err;
  std::string prop = run_process({"xprop", "-id", id, "WM_CLASS"}, {}, kHelperLimit).out;
  std::vector<std::string> names;
  const std::regex quoted("\"([^\"]*)\"");
  for (std::sregex_iterator it(prop.begin(), prop.end(), quoted), end; it != end; ++it) names.push_back((*it)[1]);
  EXPECT_EQ(names, (std::vector<std::string>{"org.qav.app", "org.qav.app"})) << prop;

  // A dock matches the window to a launcher whose StartupWMClass is one of its class strings.
  const auto startup_class = [](const std::filesystem::path& entry) {
    std::ifstream in(entry);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("StartupWMClass=")) return line.substr(15);
    return std::string("(none)");
  };
  auto until = std::chrono::steady_clock::now() + kWindowLimit;
  while (startup_class(at_login) == "(none)" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(startup_class(at_login), "org.qav.app");
  qav_test::TempDir out;
  auto pkg = run_process({"bash", std::string(QAV_SOURCE_DIR) + "/scripts/package.sh", "--out", out.path().string(),
                          "--binary", QAV_BINARY},
                         {}, 120s);
  ASSERT_EQ(pkg.exit_code, 0) << pkg.err;
  EXPECT_EQ(startup_class(out.path() / "QAV" / "share" / "applications" / "qav.desktop"), "org.qav.app");

  // The web view's storage stays in the folders named after the executable, where the page's
  // preferences were kept before the window carried the identifier.
  const auto shared = home_.path() / ".local" / "share";
  until = std::chrono::steady_clock::now() + kWindowLimit;
  while (!std::filesystem::exists(shared / "qav" / "localstorage") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(std::filesystem::exists(shared / "qav" / "localstorage"));
  EXPECT_FALSE(std::filesystem::exists(shared / "org.qav.app"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".cache" / "org.qav.app"));
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait(20s).exit_code, 0);
}

TEST_F(DesktopShell, HotkeyHeldElsewhereIsAuditedAsRefused) {
  auto& grab = helper({kDebianPython, "-c", kGrabScript});
  auto until = std::chrono::steady_clock::now() + kHelperLimit;
  while (grab.output_so_far().find("held") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(grab.output_so_far().find("held"), std::string::npos);
  start_app();
  ASSERT_FALSE(main_window().empty());
  ASSERT_TRUE(wait_audit("hotkey.register_failed"));
  std::ifstream in(data() / "audit.json");
  auto j = nlohmann::json::parse(in);
  bool seen = false;
  for (const auto& r : j) {
    if (r.value("action", "") != "hotkey.register_failed") continue;
    seen = true;
    EXPECT_EQ(r.value("actor", ""), "local-app");
    EXPECT_EQ(r.value("target", ""), "tray");
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_EQ(r["detail"].value("hotkey", ""), "Alt+Shift+Q");
    EXPECT_FALSE(r["detail"].value("error", "").empty());
  }
  EXPECT_TRUE(seen);
}

TEST_F(DesktopShell, TrayIndicatorMenuTitleMiddleClickAndQuit) {
  std::string go = (run_.path() / "go").string();
  auto& watcher = start_watcher({"--want-title", "QAV · 空闲", "--secondary", "--click", "退出 QAV", "--click-after", go});
  ASSERT_FALSE(HasFailure()) << watcher.wait(1s).err;
  start_app();
  std::string win = main_window();
  ASSERT_FALSE(win.empty());

  auto event = [&](const std::string& name, std::chrono::milliseconds limit) { return watcher_event(watcher, name, limit); };
  auto item = event("item", kWindowLimit);
  ASSERT_TRUE(item.is_object()) << watcher.output_so_far() << app_->wait(1s).err;
  EXPECT_EQ(item.value("id", ""), "qav-tray");
  auto layout = event("layout", kWindowLimit);
  ASSERT_TRUE(layout.is_object());
  // What a host lists: the visible entries (the middle click's own item stays hidden).
  nlohmann::json shown = nlohmann::json::array();
  for (const auto& e : layout["items"])
    if (e.value("visible", true)) shown.push_back(e);
  std::vector<std::string> labels;
  for (const auto& e : shown)
    if (e.value("type", "") != "separator") labels.push_back(e.value("label", ""));
  // The engine line depends on whether the worker was up when the menu was first laid out.
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_TRUE(labels[2] == "引擎: 进程内（worker 回退中）" || labels[2] == "引擎: worker 子进程") << labels[2];
  labels[2] = "engine";
  EXPECT_EQ(labels, (std::vector<std::string>{"状态: 空闲", "Autopilot: 已暂停", "engine", "显示主窗口",
                                              "远程服务: 已关闭", "退出 QAV"}));
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[3].value("type", ""), "separator");
  EXPECT_EQ(shown[6].value("type", ""), "separator");
  for (int i : {0, 1, 2}) EXPECT_FALSE(shown[i].value("enabled", true)) << i;
  for (int i : {4, 5, 7}) EXPECT_TRUE(shown[i].value("enabled", false)) << i;

  // The first refresh comes 4 s after the tray was made.
  auto title = event("title", kWindowLimit);
  ASSERT_TRUE(title.is_object());
  EXPECT_EQ(title.value("title", ""), "QAV · 空闲");

  // The middle click hides the visible window.
  ASSERT_TRUE(event("secondary", kWindowLimit).is_object());
  EXPECT_TRUE(wait_map_state(win, "IsUnMapped"));

  // "退出 QAV": the tray's record, then the exit request's, exit code 0.
  std::ofstream(go).put('\n');
  ASSERT_TRUE(event("clicked", 40s).is_object()) << watcher.output_so_far();
  auto end = app_->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(quit_vias(), (std::vector<std::string>{"tray", "exit_requested"}));
}

// The tray library asks for the session bus and watches the watcher's name at the same time; when
// the name's answer comes first (here the bus answer is held back, as a loaded machine may), the
// library never registers its item. The item reaches the watcher all the same, and reaches a
// watcher that appears later too.
// An icon file that cannot be written costs the indicator its picture, not the start.
TEST_F(DesktopShell, StartsWithoutATrayIconFileThatCannotBeWritten) {
  {
    std::ofstream(data() / "icons") << "a file where the icon folder would be";
  }
  auto& watcher = start_watcher();
  ASSERT_FALSE(HasFailure()) << watcher.wait(1s).err;
  start_app();
  ASSERT_FALSE(main_window().empty());
  EXPECT_TRUE(watcher_event(watcher, "item", kWindowLimit).is_object()) << watcher.output_so_far();
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  auto r = app_->wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[QAV] tray icon shown without its picture: cannot write "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data() / "crash.log"));
}

TEST_F(DesktopShell, TrayItemReachesEveryWatcherThatAppears) {
  const auto late = std::filesystem::path(QAV_BINARY).parent_path() / "libqav-late-bus.so";
  ASSERT_TRUE(std::filesystem::exists(late)) << late;
  auto& first = start_watcher();
  ASSERT_FALSE(HasFailure());
  {
    qav_test::ScopedEnv preload("LD_PRELOAD", late.string());
#if defined(__SANITIZE_ADDRESS__)
    // ASan wants its runtime first of all libraries; the shim is not instrumented.
    const char* asan = std::getenv("ASAN_OPTIONS");
    qav_test::ScopedEnv order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    start_app();
  }
  auto item = watcher_event(first, "item", 60s);
  ASSERT_TRUE(item.is_object()) << first.output_so_far() << app_->wait(1s).err;
  EXPECT_EQ(item.value("id", ""), "qav-tray");
  // This watcher ends once it has read the item, as a panel that restarts would.
  ASSERT_TRUE(watcher_event(first, "layout", 30s).is_object()) << first.output_so_far();
  EXPECT_EQ(first.wait(kHelperLimit).exit_code, 0);
  auto& second = start_watcher();
  ASSERT_FALSE(HasFailure());
  item = watcher_event(second, "item", 60s);
  ASSERT_TRUE(item.is_object()) << second.output_so_far() << app_->wait(1s).err;
  EXPECT_EQ(item.value("id", ""), "qav-tray");

  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  auto end = app_->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // The library's bus answer was indeed held back.
  EXPECT_NE(end.err.find("late_bus_answer: held"), std::string::npos) << end.err;
}

TEST_F(DesktopShell, HttpApiQuitEndsTheProcessInOrder) {
  const std::string key = "qav_desktopquit_key";
  config::Config c;
  c.remote_enabled = true;
  c.port = testsupport::free_loopback_port();
  c.client_key = key;
  c.access_password = "pw";
  {
    std::ofstream out(data() / "config.json");
    out << config::to_file_text(c);
  }
  // A guardian watches some earlier start of the application.
  guardian::write_state_signed({4242, 0, false}, data() / "guardian.json", key);
  start_app();
  ASSERT_FALSE(main_window().empty());
  const std::string base = api_up(c.port);
  ASSERT_FALSE(base.empty()) << "the HTTP API did not come up";
  std::vector<std::string> auth = {"-H", "Authorization: Bearer " + key, "-H", "x-access-password: pw"};
  ASSERT_TRUE(wait_audit("app.start"));
  // Without QAV_GUARDIAN the start itself marks the exit expected: no guardian is started and
  // the one of an earlier start ends at its next pass.
  bool marked = false;
  for (int i = 0; i < 100 && !marked; ++i) {
    auto g = guardian::load_state_verified(data() / "guardian.json", key);
    marked = g && g->expect_exit && g->pid == 4242u;
    if (!marked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(marked);
  EXPECT_FALSE(std::filesystem::exists(data() / "guardian.log"));

  auto args = auth;
  args.insert(args.end(), {"-X", "POST"});
  auto r = testsupport::curl(base + "/api/debug/quit", args, 10s);
  const auto asked = std::chrono::steady_clock::now();
  // The reply may be cut off by the exit itself.
  if (r.status != 0) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "{\"quitting\":true}");
  }
  auto end = app_->wait(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(end.exit_code, 0) << end.err;
  RecordProperty("quit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The shell's exit normally ends it within a few hundred milliseconds; the quit thread's forced
  // exit comes at 1.5 s, and either waits for the staged update's install and the stores' last
  // writes, which take longer on a loaded machine: the wait above bounds it, not a time here.

  // The loop's exit handler records "exit_requested" before the process ends, unless the loop did
  // not end within the quit thread's grace (a loaded machine): the quit thread then ends the
  // process first and says so.
  const bool forced = end.err.find("the event loop did not end in time") != std::string::npos;
  RecordProperty("forced_exit", forced ? 1 : 0);
  const auto vias = quit_vias();
  if (!(forced && vias == std::vector<std::string>{"debug_api"})) {
    EXPECT_EQ(vias, (std::vector<std::string>{"debug_api", "exit_requested"})) << end.err;
  }
  std::ifstream in(data() / "audit.json");
  auto j = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(j.is_array());
  bool seen = false;
  for (const auto& rec : j) {
    if (rec.value("action", "") != "app.quit" || rec["detail"].value("via", "") != "debug_api") continue;
    seen = true;
    EXPECT_EQ(rec.value("actor", ""), "remote");
    EXPECT_EQ(rec.value("target", ""), "QAV");
    EXPECT_EQ(rec["detail"], (nlohmann::json{{"via", "debug_api"}}));
  }
  EXPECT_TRUE(seen);
  // The guardian's watch is kept and told that this exit is expected.
  auto g = guardian::load_state_verified(data() / "guardian.json", key);
  ASSERT_TRUE(g) << guardian::to_text(g.error());
  EXPECT_TRUE(g->expect_exit);
  EXPECT_EQ(g->pid, 4242u);
}

// The shell blocks of one README section that call curl, in order, with their continuation lines.
std::vector<std::string> readme_curl_blocks(const std::string& section) {
  std::ifstream in(std::string(QAV_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line, block;
  bool inside = false;
  auto close = [&] {
    if (block.find("curl ") != std::string::npos) blocks.push_back(block);
    block.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      close();
      inside = line == "## " + section;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!line.empty()) {
      close();
    }
  }
  close();
  return blocks;
}

// The README's remote-access examples are what a newcomer copies: every block that calls curl runs
// against the real desktop, with this test's port, key and password in place of the README's
// values, and every call answers 2xx.
TEST_F(DesktopShell, ReadmeCurlExamplesAnswer) {
  const auto blocks = readme_curl_blocks("Remote access and the local API");
  ASSERT_GE(blocks.size(), 5u);
  fakes::FakeProvider fake;
  fake.set_default(fakes::FakeReply::with_text("Hello from the fake provider"));
  fake.start();
  nlohmann::json providers{{"providers", nlohmann::json::array({nlohmann::json{
      {"id", "p1"}, {"name", "Fake"}, {"protocol", "openai"}, {"base_url", fake.base_url() + "/v1"},
      {"api_key", "sk-test"}, {"model", "fake-model"}, {"active", true}}})}};
  ASSERT_TRUE(util::write_atomic(data() / "ai_config.json", providers.dump()));
  config::Config c;
  c.remote_enabled = true;
  c.port = testsupport::free_loopback_port();
  c.client_key = "qav_readme_examples_key";
  c.access_password = "24681357";
  c.tool_approval = "auto";
  {
    std::ofstream out(data() / "config.json");
    out << config::to_file_text(c);
  }
  start_app();
  ASSERT_FALSE(main_window().empty());
  const std::string base = api_up(c.port);
  ASSERT_FALSE(base.empty()) << "the HTTP API did not come up";
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer " + c.client_key, "-H",
                                         "x-access-password: " + *c.access_password};

  // A call that the policy puts to the user, for the approval examples to answer.
  auto& asked = helper({"curl", "-sS", "-H", "Authorization: Bearer " + c.client_key, "-H",
                        "x-access-password: " + *c.access_password, "-H", "Content-Type: application/json", "-d",
                        R"({"params": {"command": "echo asked-and-allowed"}})",
                        base + "/api/tools/builtin.shell/invoke"});
  std::string id;
  for (auto until = std::chrono::steady_clock::now() + kWindowLimit;
       id.empty() && std::chrono::steady_clock::now() < until;) {
    auto list = nlohmann::json::parse(testsupport::curl(base + "/api/approvals", auth, 5s).body, nullptr, false);
    if (list.is_object() && list["approvals"].is_array() && !list["approvals"].empty())
      id = list["approvals"][0].value("id", "");
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << "no approval is waiting";

  // curl as the README's reader runs it, plus: a failure status fails the block, and each call
  // writes its status to standard error. The README's own values of the variables give way.
  const std::string prelude =
      "set -euo pipefail\n"
      "curl() { command curl --fail-with-body -w '%{stderr}HTTP %{http_code}\\n' \"$@\"; }\n";
  const std::regex assignment("(QAV|KEY|PW|ID)=.*");
  for (const auto& block : blocks) {
    std::string script = prelude;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);)
      if (!std::regex_match(line, assignment)) script += line + "\n";
    std::vector<std::string> argv{"env", "QAV=" + base, "KEY=" + c.client_key, "PW=" + *c.access_password,
                                  "ID=" + id, "bash", "-c", script};
    auto r = run_process(argv, {}, 60s);
    EXPECT_EQ(r.exit_code, 0) << block << "\n" << r.out << "\n" << r.err;
    std::vector<int> statuses;
    std::smatch m;
    for (std::string err = r.err; std::regex_search(err, m, std::regex("HTTP (\\d+)")); err = m.suffix())
      statuses.push_back(std::stoi(m[1]));
    size_t calls = 0;
    for (size_t at = block.find("curl "); at != std::string::npos; at = block.find("curl ", at + 1)) ++calls;
    EXPECT_EQ(statuses.size(), calls) << block << "\n" << r.err;
    for (int status : statuses) EXPECT_TRUE(status >= 200 && status < 300) << status << "\n" << block << r.out;
  }
  // The answered call ran.
  auto done = asked.wait(30s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.out.find("asked-and-allowed"), std::string::npos) << done.out;
}

// The data folder holds conversations, credentials and the audit trail: after a desktop start and a
// terminal start neither the folder nor any entry directly in it is open to group or others, also
// when an earlier start (another umask, an earlier version) left them open.
TEST_F(DesktopShell, DataFolderEntriesArePrivate) {
  const mode_t old_umask = ::umask(022);
  auto open_up = [&] {
    ::chmod(data().c_str(), 0755);
    for (const auto& e : std::filesystem::directory_iterator(data()))
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  };
  auto open_entries = [&] {
    std::vector<std::string> open;
    struct stat st{};
    if (::lstat(data().c_str(), &st) == 0 && (st.st_mode & 077) != 0) open.push_back(".");
    for (const auto& e : std::filesystem::directory_iterator(data()))
      if (::lstat(e.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        open.push_back(e.path().filename().string());
    return open;
  };
  // What an earlier start left open.
  std::filesystem::create_directories(data() / "icons");
  std::filesystem::create_directories(data() / "toolhomes");
  std::ofstream(data() / "trace.log") << "old\n";
  open_up();

  start_app();
  ASSERT_FALSE(main_window().empty());
  ASSERT_TRUE(wait_audit("app.start"));
  // The trace log, the tray's icon and the tools' folder are made as the start goes on.
  const auto until = std::chrono::steady_clock::now() + kWindowLimit;
  while (std::chrono::steady_clock::now() < until &&
         !(std::filesystem::exists(data() / "trace.log.prev") && std::filesystem::exists(data() / "icons/qav-tray.png") &&
           std::filesystem::exists(data() / "toolhomes/jobs")))
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  auto end = app_->wait(20s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  for (const char* name : {"trace.log", "trace.log.prev", "guardian.json", "icons", "toolhomes", "config.json",
                           "audit.json"})
    EXPECT_TRUE(std::filesystem::exists(data() / name)) << name;
  EXPECT_EQ(open_entries(), std::vector<std::string>{});

  // A terminal start closes what was opened since.
  open_up();
  auto tui = run_process({QAV_BINARY, "tui", "--plain"}, "/quit\n", 60s);
  EXPECT_EQ(tui.exit_code, 0) << tui.err;
  EXPECT_EQ(open_entries(), std::vector<std::string>{});
  ::umask(old_umask);
}

TEST_F(DesktopShell, GuardianRelaunchesAKilledDesktopButNotOneThatQuits) {
  env_.emplace_back(std::make_unique<qav_test::ScopedEnv>("QAV_GUARDIAN", ""));
  start_app();
  ASSERT_FALSE(main_window().empty());
  ASSERT_TRUE(wait_audit("app.start"));
  const auto first = static_cast<uint32_t>(app_->pid());
  std::string key;
  uint32_t watcher = 0;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && !watcher) {
    key = guardian::load_client_key(data()).value_or("");
    auto s = guardian::load_state_verified(data() / "guardian.json", key);
    if (s && s->pid == first && s->guardian_pid && guardian::pid_alive(s->guardian_pid)) watcher = s->guardian_pid;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(watcher, 0u) << "no guardian took the watch";
  // Whatever this test leaves running is ended by its pid.
  std::vector<uint32_t> ours{watcher};
  struct EndAll {
    std::vector<uint32_t>& pids;
    ~EndAll() {
      for (auto p : pids)
        if (guardian::pid_alive(p)) ::kill(static_cast<pid_t>(p), SIGKILL);
    }
  } end_all{ours};

  ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
  app_->wait(10s);
  uint32_t second = 0;
  until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !second) {
    auto s = guardian::load_state_verified(data() / "guardian.json", key);
    if (s && s->pid != first && guardian::pid_alive(s->pid)) second = s->pid;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(second, 0u) << "no relaunch";
  ours.push_back(second);
  ASSERT_TRUE(wait_audit("guardian.summary", 30s));
  bool restart = false, summary = false;
  std::string records;  // the guardian's records, for the failure message
  for (const auto& [a, d] : audit()) {
    if (a.starts_with("guardian.")) records += a + " " + d.dump() + "\n";
    if (a == "guardian.restart")
      restart = d.value("detail", "") == "main pid " + std::to_string(first) + " died; relaunched as " + std::to_string(second);
    if (a == "guardian.summary") summary = d == nlohmann::json{{"events", 1}};
  }
  EXPECT_TRUE(restart) << records;
  EXPECT_TRUE(summary) << records;
  EXPECT_FALSE(std::filesystem::exists(data() / "guardian.log"));
  auto s = guardian::load_state_verified(data() / "guardian.json", key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->guardian_pid, watcher);  // the same guardian follows the new instance
  EXPECT_EQ(guardian::diagnose(data(), key)["armed"], true);

  // A termination signal is an orderly quit: the guardian ends and starts nothing.
  ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGTERM), 0);
  until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (guardian::pid_alive(second) || guardian::pid_alive(watcher)))
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(guardian::pid_alive(second));
  EXPECT_FALSE(guardian::pid_alive(watcher));
  s = guardian::load_state_verified(data() / "guardian.json", key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, second);
  EXPECT_TRUE(s->expect_exit);
  EXPECT_FALSE(std::filesystem::exists(data() / "guardian.log"));
}

}  // namespace

TEST_F(DesktopShell, TheEmbeddedFrontEndMountsAndDrawsItsRoot) {
  start_app();
  const std::string id = main_window();
  ASSERT_FALSE(id.empty());
  // The page's script runs and calls ui_mounted through the bridge (after the frame's first
  // render with every view: slow on a loaded machine).
  ASSERT_TRUE(wait_audit("ui.mounted", 2 * kWindowLimit));
  // No frame of the window manager's: the page draws the title bar.
  auto hints = run_process({"xprop", "-id", id, "_MOTIF_WM_HINTS"}, {}, kHelperLimit).out;
  EXPECT_NE(hints.find("0x2, 0x0, 0x0"), std::string::npos) << hints;
  // The window shows the rendered page: a light background with dark text on it. (Its first
  // frames may still be blank; the page is there once the text is.)
  // A build without the front end (the sanitizer builds) embeds the plain fixture page, which has
  // no accent colour.
  const bool built_page = !std::string_view(QAV_FRONTEND_DIST).ends_with("/fixture/page");
  const int min_colour = built_page ? 2000 : -1;
  nlohmann::json shot;
  std::string shot_err;
  // Drawing the mounted page is the web process's work as much as mounting it was: on a loaded
  // machine the first frames with text come as late after the mount as the mount after the start.
  auto until = std::chrono::steady_clock::now() + 2 * kWindowLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto r = run_process({kDebianPython, "-c", kShotScript, id}, {}, kHelperLimit);
    shot = nlohmann::json::parse(r.out, nullptr, false);
    shot_err = r.err;
    if (shot.is_object() && shot.value("dark", 0) > 20 && shot.value("colour", 0) > min_colour) break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(shot.is_object()) << shot << shot_err << app_->wait(1s).err;
  EXPECT_EQ(shot["width"], 1120);
  EXPECT_EQ(shot["height"], 740);
  EXPECT_GT(shot["share"].get<double>(), 0.5) << shot;
  for (const auto& channel : shot["background"]) EXPECT_GE(channel.get<int>(), 200) << shot;
  EXPECT_GT(shot["dark"].get<int>(), 20) << shot;
  EXPECT_LT(shot["dark"].get<int>(), 1120 * 740 / 4) << shot;
  // The stylesheet applies: the current view's rail button and session row in the accent colour.
  EXPECT_GT(shot["colour"].get<int>(), min_colour) << shot;
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait(20s).exit_code, 0);
}

// Files dragged onto the window from another program (a file manager's drag, here a small GTK
// source driven through XTest) come through the window's drag notifications: while another view
// is shown they leave the chat's draft alone; with the chat shown they become a link in it, once.
// The draft is read where it ends up: in the message the provider receives. Clicks and drags are
// repeated until the window shows their effect, as a loaded machine may lose the first.
TEST_F(DesktopShell, DroppedFilesReachTheChatDraftOnlyWhileTheChatIsShown) {
  fakes::FakeProvider fake;
  fake.set_default(fakes::FakeReply::with_text("ok"));
  fake.start();
  nlohmann::json providers{{"providers", nlohmann::json::array({nlohmann::json{
      {"id", "p1"}, {"name", "Fake"}, {"protocol", "openai"}, {"base_url", fake.base_url() + "/v1"},
      {"api_key", "sk-test"}, {"model", "fake-model"}, {"active", true}}})}};
  ASSERT_TRUE(util::write_atomic(data() / "ai_config.json", providers.dump()));
  const auto files = data_.path() / "dropped";
  std::filesystem::create_directories(files);
  const auto hidden = files / "while-hidden.txt", shown = files / "while-shown.txt";
  for (const auto& f : {hidden, shown}) std::ofstream(f) << "x\n";

  start_app();
  const std::string id = main_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_audit("ui.mounted", 2 * kWindowLimit));
  int wx = 0, wy = 0;
  {
    auto geo = run_process({"xdotool", "getwindowgeometry", "--shell", id}, {}, kHelperLimit).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(geo, m, std::regex("X=(-?\\d+)\\s+Y=(-?\\d+)"))) << geo;
    wx = std::stoi(m[1]);
    wy = std::stoi(m[2]);
  }
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = run_process(args, {}, kHelperLimit);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  auto click = [&](int x, int y) {
    xdo({"mousemove", "--sync", std::to_string(wx + x), std::to_string(wy + y)});
    xdo({"click", "1"});
  };
  // Places in the 1120×740 window, under its 28 px title bar: the composer's text area (right of
  // the 48 px rail and the 240 px sessions column, above the composer's toolbar); the rail's
  // buttons of 32 px, 4 px apart, with a divider after the fourth (chat, new chat, sidebar,
  // multi-select) while the chat is shown and after the second otherwise. The current view's
  // button is filled with the accent colour, which is how the test sees which view is shown.
  const int area_x = 600, area_y = 625, rail_x = 24, chat_y = 28 + 24, tools_in_chat_y = 28 + 181,
            tools_y = 28 + 109;
  auto lit = [&](int y) {
    auto r = run_process({kDebianPython, "-c", kPixelScript, id, "12", std::to_string(y)}, {}, kHelperLimit);
    int red = 0, green = 0, blue = 0;
    std::istringstream(r.out) >> red >> green >> blue;
    return red > 180 && green < 150 && blue < 100;
  };
  auto show_view = [&](int click_y, int lit_y) {
    for (auto until = std::chrono::steady_clock::now() + 2 * kWindowLimit; std::chrono::steady_clock::now() < until;) {
      click(rail_x, click_y);
      for (int i = 0; i < 10; ++i) {
        if (lit(lit_y)) return true;
        std::this_thread::sleep_for(100ms);
      }
    }
    return false;
  };
  auto last_user = [&]() -> std::string {
    std::string last;
    for (const auto& r : fake.requests_to("/v1/chat/completions")) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body["messages"].is_array()) continue;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"].get<std::string>();
    }
    return last;
  };
  // Enter in the text area (after typing `text`), until the provider has a new message (the first
  // tries may come before the page has its session).
  auto send = [&](const std::string& text) {
    const std::string before = last_user();
    for (int n = 0; n < 15; ++n) {
      click(area_x, area_y);
      if (!text.empty()) {
        xdo({"key", "ctrl+a"});
        xdo({"type", text});
      }
      xdo({"key", "Return"});
      for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
        if (last_user() != before) return true;
        std::this_thread::sleep_for(100ms);
      }
    }
    return false;
  };
  ASSERT_TRUE(send("ready")) << "the composer never sent";
  // A try that the slow page took after an earlier one had gone may have left text behind.
  click(area_x, area_y);
  xdo({"key", "ctrl+a"});
  xdo({"key", "BackSpace"});

  auto& source = helper({kDebianPython, std::string(QAV_SOURCE_DIR) + "/tests/desktop/drag_source.py", "1400", "100",
                         hidden.string(), shown.string()});
  nlohmann::json windows;
  for (auto until = std::chrono::steady_clock::now() + kHelperLimit;
       windows.is_null() && std::chrono::steady_clock::now() < until;) {
    std::istringstream lines(source.output_so_far());
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("ready", false)) windows = j["windows"];
    }
    if (windows.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(windows.is_array() && windows.size() == 2) << source.output_so_far();
  // The helper's report of the k-th drag of source n, or null.
  auto report = [&](size_t n, int k) -> nlohmann::json {
    std::istringstream lines(source.output_so_far());
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("drag", -1) == static_cast<int>(n) && j.value("ends", 0) == k) return j;
    }
    return nullptr;
  };
  // Drags from source n to (x, y) of the window in small steps, as a hand moves, until a drop is
  // taken.
  int drags[2] = {0, 0};
  auto drag = [&](size_t n, int x, int y) {
    const auto& w = windows[n];
    const int sx = w[0].get<int>() + w[2].get<int>() / 2, sy = w[1].get<int>() + w[3].get<int>() / 2;
    const int tx = wx + x, ty = wy + y;
    for (int attempt = 0; attempt < 5; ++attempt) {
      xdo({"mousemove", "--sync", std::to_string(sx), std::to_string(sy)});
      xdo({"mousedown", "1"});
      for (int i = 1; i <= 12; ++i) {
        xdo({"mousemove", std::to_string(sx + (tx - sx) * i / 12), std::to_string(sy + (ty - sy) * i / 12)});
        std::this_thread::sleep_for(40ms);
      }
      xdo({"mousemove", std::to_string(tx + 3), std::to_string(ty + 3)});
      std::this_thread::sleep_for(300ms);
      xdo({"mouseup", "1"});
      const int k = ++drags[n];
      nlohmann::json done;
      // A drop is answered by the program's loop, as late as anything it draws.
      for (auto until = std::chrono::steady_clock::now() + kWindowLimit;
           done.is_null() && std::chrono::steady_clock::now() < until;) {
        done = report(n, k);
        if (done.is_null()) std::this_thread::sleep_for(50ms);
      }
      if (done.is_null()) {
        // The drag never started (the press came too early): none to wait for.
        --drags[n];
        continue;
      }
      if (!done.value("failed", true)) return true;
    }
    return false;
  };

  // The draft is empty: what the drops put there is all the next message holds.
  ASSERT_TRUE(show_view(tools_in_chat_y, tools_y));
  ASSERT_TRUE(drag(0, 560, 400)) << source.output_so_far();
  ASSERT_TRUE(show_view(chat_y, chat_y));
  ASSERT_TRUE(drag(1, 600, 300)) << source.output_so_far();
  ASSERT_TRUE(send("")) << last_user();
  EXPECT_EQ(last_user(), "[while-shown.txt](<file://" + shown.string() + ">)");
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait(20s).exit_code, 0);
}

TEST_F(DesktopShell, ADarkWindowIsDarkFromItsFirstFrame) {
  // A first run: the page starts light; the rail's light/dark button (bottom left, the third
  // button from the bottom) turns it dark, and the page hands its colour to the backend.
  const auto stored = [&] {
    auto j = nlohmann::json::parse(util::read_file(data() / "window.json").value_or(""), nullptr, false);
    return j.is_object() ? j.value("background", "") : std::string();
  };
  start_app();
  std::string id = main_window();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_audit("ui.mounted", 2 * kWindowLimit));
  auto until = std::chrono::steady_clock::now() + kWindowLimit;
  while (stored() != "#ffffff" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(stored(), "#ffffff");
  auto click = run_process({"xdotool", "mousemove", "--window", id, "24", "644", "click", "1"}, {}, kHelperLimit);
  ASSERT_EQ(click.exit_code, 0) << click.err;
  until = std::chrono::steady_clock::now() + kWindowLimit;
  while (stored() != "#18181b" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(stored(), "#18181b");
  // The web view writes its storage a moment after a change: the dark mode is in its local
  // storage once a file of it holds the value (in UTF-16), or after a while.
  const auto stored_dark = [&] {
    const std::string dark("d\0a\0r\0k\0", 8);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().string().find("localstorage") != std::string::npos && it->is_regular_file() &&
          util::read_file(it->path()).value_or("").find(dark) != std::string::npos)
        return true;
    return false;
  };
  until = std::chrono::steady_clock::now() + kWindowLimit;
  while (!stored_dark() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  ASSERT_EQ(app_->wait(20s).exit_code, 0);
  app_.reset();
  std::filesystem::remove(data() / "audit.json");
  std::filesystem::remove(data() / "audit.json.journal");

  // The next start: from the first frame the window shows is dark, before the page and after.
  start_app();
  id = main_window();
  ASSERT_FALSE(id.empty());
  const char* shots = std::getenv("QAV_SHOT_DIR");
  std::vector<nlohmann::json> seen;
  bool mounted = false;
  until = std::chrono::steady_clock::now() + 2 * kWindowLimit;
  while (std::chrono::steady_clock::now() < until) {
    const bool first = seen.empty();
    for (const auto& [action, detail] : audit()) mounted = mounted || action == "ui.mounted";
    std::vector<std::string> argv{kDebianPython, "-c", kShotScript, id};
    if (shots && (first || mounted)) argv.push_back(fmt::format("{}/desktop-dark-{}.png", shots, first ? "first" : "page"));
    auto r = run_process(argv, {}, kHelperLimit);
    auto shot = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(shot.is_object()) << r.out << r.err;
    seen.push_back(shot);
    if (mounted) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(mounted);
  for (const auto& shot : seen) {
    EXPECT_GT(shot["share"].get<double>(), 0.5) << shot;
    for (const auto& channel : shot["background"]) EXPECT_LE(channel.get<int>(), 40) << shot;
  }
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait(20s).exit_code, 0);
}

#endif  // QAV_TEST_DESKTOP
