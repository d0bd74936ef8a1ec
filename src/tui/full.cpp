#include "tui/full.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ai/settings_store.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "state/ctx.hpp"
#include "terminal/handle.hpp"
#include "tui/keys.hpp"
#include "tui/render.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace tui::full {

// ---- Restoration ------------------------------------------------------------------------------

namespace {

// What restore_terminal() needs, readable from a signal handler.
struct Saved {
  std::atomic<bool> active{false};
  int in_fd = 0, out_fd = 1;
  termios orig{};
};
Saved g_saved;

constexpr char kEnter[] = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?25l";
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[?1049l";
constexpr char kMouseOff[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?25h";

bool write_all(int fd, const char* p, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];
std::terminate_handler g_previous_terminate = nullptr;

void on_signal(int sig, siginfo_t* info, void* uctx) {
  restore_terminal();
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) return prev.sa_sigaction(sig, info, uctx);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
      return prev.sa_handler(sig);
    } else if (prev.sa_handler == SIG_IGN) {
      return;
    }
    // The default action, with the terminal already restored.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
}

void on_terminate() {
  restore_terminal();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Installed once, on the first set-up, wrapping whatever handlers the process had then.
void install_restorers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = on_signal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      sigaction(kSignals[i], &sa, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
    std::atexit([] { restore_terminal(); });
  });
}

}  // namespace

void restore_terminal() noexcept {
  if (!g_saved.active.exchange(false)) return;
  tcsetattr(g_saved.in_fd, TCSANOW, &g_saved.orig);
  if (write_all(g_saved.out_fd, kLeaveScreen, sizeof kLeaveScreen - 1))
    write_all(g_saved.out_fd, kMouseOff, sizeof kMouseOff - 1);
}

Result<std::unique_ptr<TerminalGuard>> TerminalGuard::enter(int in_fd, int out_fd) {
  if (g_saved.active.load()) return fail("the terminal is already in use");
  if (!isatty(in_fd) || !isatty(out_fd)) return fail("not a terminal");
  termios orig{};
  if (tcgetattr(in_fd, &orig) != 0) return fail("tcgetattr failed");
  install_restorers();
  termios raw = orig;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved.in_fd = in_fd;
  g_saved.out_fd = out_fd;
  g_saved.orig = orig;
  if (tcsetattr(in_fd, TCSANOW, &raw) != 0) return fail("raw mode failed");
  g_saved.active.store(true);
  if (!write_all(out_fd, kEnter, sizeof kEnter - 1)) {
    // Undo what was done, so that line mode finds the terminal as it was.
    restore_terminal();
    return fail("cannot write to the terminal");
  }
  return std::unique_ptr<TerminalGuard>(new TerminalGuard(in_fd, out_fd));
}

TerminalGuard::~TerminalGuard() { restore_terminal(); }

std::pair<int, int> TerminalGuard::size() const {
  winsize ws{};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

Result<void> TerminalGuard::draw(Buffer frame) {
  std::string bytes = have_shown_ ? diff(shown_, frame) : repaint(frame);
  shown_ = std::move(frame);
  have_shown_ = true;
  if (!bytes.empty() && !write_all(out_fd_, bytes.data(), bytes.size())) {
    have_shown_ = false;  // the screen is unknown now: repaint next time
    return fail("write to the terminal failed");
  }
  return {};
}

// ---- Events -----------------------------------------------------------------------------------

namespace {

struct KeysClosed {};
struct Resized {};
struct TurnDone {
  Result<Flow> result;
};
using Event = std::variant<KeyEvent, KeysClosed, Resized, Line, TurnDone>;
using Queue = util::Channel<Event>;

// The terminal's size changes arrive as SIGWINCH; the handler only writes a byte into this pipe,
// which the key reader watches beside the terminal.
int g_winch_pipe[2] = {-1, -1};

void on_winch(int) {
  const int saved = errno;
  const char one = 1;
  if (g_winch_pipe[1] >= 0) (void)!::write(g_winch_pipe[1], &one, 1);
  errno = saved;
}

// The read end of the resize pipe, set up once per process; -1 when it could not be.
int winch_fd() {
  static const int fd = [] {
    if (::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGWINCH, &sa, nullptr) != 0) return -1;
    return g_winch_pipe[0];
  }();
  return fd;
}

// The key reader: blocks on the terminal and the resize pipe; waits a moment for the rest of a
// sequence only after a lone escape byte or a cut sequence.
void spawn_key_thread(int fd, std::shared_ptr<Queue> q) {
  const int winch = winch_fd();
  std::thread([fd, winch, q] {
    util::set_thread_name("tui-keys");
    KeyDecoder dec;
    char buf[512];
    auto send_all = [&](const std::vector<KeyEvent>& keys) {
      for (const auto& k : keys)
        if (!q->send(k)) return false;
      return true;
    };
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {winch, POLLIN, 0}};
      const int r = ::poll(p, winch >= 0 ? 2 : 1, dec.pending() ? 40 : -1);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (!send_all(dec.flush())) return;
        continue;
      }
      if (winch >= 0 && (p[1].revents & POLLIN)) {
        char drain[64];
        while (::read(winch, drain, sizeof drain) > 0) {
        }
        if (!q->send(Resized{})) return;
      }
      if (r > 0 && p[0].revents == 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!send_all(dec.feed(std::string_view(buf, static_cast<size_t>(n))))) return;
    }
    q->send(KeysClosed{});
  }).detach();
}

void spawn_turn(std::shared_ptr<Driver> driver, std::string line, std::shared_ptr<Queue> q) {
  std::thread([driver = std::move(driver), line = std::move(line), q] {
    util::set_thread_name("tui-turn");
    // The handler's lines pass through a channel of their own; a forwarder keeps their order in
    // the loop's queue, and the verdict follows only after the last of them.
    auto lines = std::make_shared<OutChannel>();
    std::thread forward([lines, q] {
      while (auto l = lines->recv()) q->send(Line{l->kind, std::move(l->text), l->append});
    });
    Out out(lines);
    Result<Flow> r = fail("turn failed");
    // A turn that throws still answers, or the interface would stay busy for good.
    try {
      r = driver->handle(line, out, [&q](const nlohmann::json& ev) {
        show_stream_event(ev, [&q](Line l) { q->send(std::move(l)); });
      });
    } catch (const std::exception& e) {
      r = fail("{}", e.what());
    } catch (...) {
    }
    lines->close();
    forward.join();
    q->send(TurnDone{std::move(r)});
  }).detach();
}

void draw(TerminalGuard& term, state::Ctx& ctx, const App& app) {
  StatusInfo status = gather_status(ctx, app);
  PanelContent panel = gather_panel(ctx, app.panel);
  auto [w, h] = term.size();
  Buffer buf(w, h);
  compose(buf, status, panel, app, now_hhmm());
  (void)term.draw(std::move(buf));  // a failed frame is drawn again after the next event
}

}  // namespace

void show_stream_event(const nlohmann::json& ev, const std::function<void(Line)>& show) {
  if (!ev.is_object()) return;
  std::string type = ev.value("type", "");
  if (type == "delta") {
    auto it = ev.find("text");
    if (it != ev.end() && it->is_string()) show(Line{MsgKind::Ai, it->get<std::string>(), true});
    return;
  }
  if (type == "net_retry") {
    show(Line{MsgKind::Info, retry_notice(ev), false});
    return;
  }
  if (type != "tools") return;
  auto calls = ev.find("calls");
  if (calls == ev.end() || !calls->is_array()) return;
  for (const auto& c : *calls) {
    if (!c.is_object()) continue;
    std::string tool = c.contains("tool") && c["tool"].is_string() ? c["tool"].get<std::string>() : "";
    bool ok = c.contains("ok") && c["ok"].is_boolean() && c["ok"].get<bool>();
    show(Line{MsgKind::Tool, fmt::format("  ▶ {} → {}", tool, ok ? "OK" : "FAIL"), false});
    auto p = c.find("params");
    if (p == c.end()) continue;
    std::string text = p->is_structured() ? p->dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                                          : p->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text = util::cut_chars_ellipsis(text, 140);
    std::string_view t = util::trim(text);
    if (!t.empty()) show(Line{MsgKind::Tool, fmt::format("    {}", t), false});
  }
}

bool run_session(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<Driver> driver, int in_fd, int out_fd) {
  auto term = TerminalGuard::enter(in_fd, out_fd);
  if (!term) return false;
  auto q = std::make_shared<Queue>();
  spawn_key_thread(in_fd, q);

  // Lines of background turns (a finished job's follow-up) reach the loop through a forwarder.
  auto background = std::make_shared<OutChannel>();
  std::thread([background, q] {
    while (auto l = background->recv()) q->send(Line{l->kind, std::move(l->text), l->append});
  }).detach();
  driver->attach_background(background);

  App app;
  app.push(MsgKind::Info, fmt::format("QAV TUI v{}（全屏界面 · 输入 /help 查看命令）", app::kVersion));
  auto provider = ctx->ai_config.with([](const ai::AiConfig& c) { return c.active_provider(); });
  if (!provider || provider->api_key.empty())
    app.push(MsgKind::Error, "[提示] AI 尚未配置：请先在桌面端「AI 设置」配置提供方，对话功能暂不可用。");
  draw(**term, *ctx, app);
  driver->shown();

  while (auto ev = q->recv()) {
    bool quit = false;
    bool redraw = true;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Line>) {
            if (e.append) {
              app.append(e.kind, e.text);
            } else {
              app.push(e.kind, std::move(e.text));
            }
          } else if constexpr (std::is_same_v<T, TurnDone>) {
            app.busy = false;
            if (!e.result) {
              app.push(MsgKind::Error, "错误：" + e.result.error());
            } else if (*e.result == Flow::Quit) {
              app.push(MsgKind::Info, "再见。");
              draw(**term, *ctx, app);
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              quit = true;
            }
          } else if constexpr (std::is_same_v<T, KeysClosed>) {
            quit = true;
          } else if constexpr (std::is_same_v<T, Resized>) {
            // Drawn below at the new size; the guard repaints every cell after a size change.
          } else {
            KeyOutcome k = apply_key(app, e);
            switch (k.action) {
              case KeyAction::None: redraw = false; break;
              case KeyAction::Redraw: break;
              case KeyAction::Quit: quit = true; break;
              case KeyAction::Submit: spawn_turn(driver, std::move(k.line), q); break;
              case KeyAction::Interrupt:
                if (driver->request_stop()) app.push(MsgKind::Info, "[interrupt] 已请求中断当前回合…");
                break;
            }
          }
        },
        *ev);
    if (quit) break;
    if (redraw) draw(**term, *ctx, app);
  }
  driver->attach_background(nullptr);
  background->close();
  // Turn threads that still run may send into the queue; it stays open for them and is
  // dropped with its last holder.
  term->reset();
  return true;
}

void run(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<Driver> driver, std::function<void()> line_mode) {
  if (!run_session(ctx, std::move(driver))) {
    if (line_mode) line_mode();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  audit::record(*ctx, "local-cli", "app.quit", "tui", util::json::Json{{"ui", "qav-ansi"}}, true);
  ctx->flush_deferred();  // the process ends without destructors
  std::fflush(nullptr);
  // Turn threads may still run; static destructors must not run under them.
  std::_Exit(0);
}

}  // namespace tui::full
