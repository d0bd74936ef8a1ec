#include "app/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "app/desktop_seams.hpp"
#include "app/restart.hpp"
#include "app/turn_driver.hpp"
#include "app/version.hpp"
#include "assets/local_files.hpp"
#include "assets/serve.hpp"
#include "audit/audit.hpp"
#include "commands/appearance.hpp"
#include "config/config.hpp"
#include "crash/crash.hpp"
#include "memory/store.hpp"
#include "platform/autostart.hpp"
#include "platform/single_instance.hpp"
#include "runtime/store.hpp"
#include "sandbox/sandbox.hpp"
#include "script_runtime/script_runtime.hpp"
#include "state/ctx.hpp"
#include "toolenv/toolenv.hpp"
#include "tools/builtins.hpp"
#include "trace/trace.hpp"
#include "update/update.hpp"
#include "util/task.hpp"

namespace app {

namespace desktop_parts {

[[noreturn]] void die(std::string_view msg) {
  crash::record_fatal(msg);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::_Exit(101);
}

// Starts a named thread of the shell (crash set-up included); none can be created: fatal.
void spawn_or_die(std::string name, std::move_only_function<void()> body) {
  try {
    (void)util::spawn(std::move(name), std::move(body));
  } catch (const std::system_error&) {
    die("failed to spawn thread");
  }
}

// The signals that quit the desktop in order: the terminal's interrupt, a service manager's
// or the session's end. Their handler only writes the signal's number into a pipe that the
// signal thread reads: no signal mask is changed, so every child process starts with the
// signals as usual (a mask held for sigwait would be inherited by the toolkit's children).
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

bool install_quit_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals)
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  return true;
}

void record_quit(state::Ctx& ctx, std::string_view via, std::string_view signal_name = {}) {
  nlohmann::json detail{{"via", via}};
  if (!signal_name.empty()) detail["signal"] = signal_name;
  audit::record(ctx, "local-app", "app.quit", "QAV", std::move(detail), true);
}

// The tray's and the front end's quit: the update on its own thread, the process ended 1.5 s
// later unless the event loop's exit was faster.
void run_quit_thread(Desktop& d) { quit_thread_body(d.update, d.gate); }
void start_quit_thread(Desktop& d) {
  spawn_or_die("quit", [&d] { run_quit_thread(d); });
}

// The orderly end before the process ends: background jobs ended, deferred store writes made.
void flush_stores(Desktop& d) {
  if (auto ctx = d.ctx()) ctx->shutdown();
  // The stop ends the tool environment's set-up; its command would otherwise go on writing into
  // the data folder after the exit.
  (void)d.setup_task.get().wait_for(std::chrono::seconds(3));
  std::fflush(stdout);
  std::fflush(stderr);
}

void sync_autostart(state::Ctx& ctx) {
  // An entry of an earlier version is written anew: what it lacks (StartupWMClass) matters.
  auto r = platform::autostart::sync(ctx.config.get().autostart, kIdentifier);
  if (!r) std::fprintf(stderr, "[QAV] autostart sync failed: %s\n", r.error().c_str());
}

std::optional<ai::Provider> provider_in_use(state::Ctx& ctx) {
  return ctx.ai_config.with([](const ai::AiConfig& c) -> std::optional<ai::Provider> {
    for (const auto& p : c.providers)
      if (p.active) return p;
    if (!c.providers.empty()) return c.providers.front();
    return std::nullopt;
  });
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "";  // SIGINT: the record stays {"via": "signal"}
  }
}

Result<void> single_instance_plugin(const std::shared_ptr<Desktop>& d) {
  auto dir = state::data_dir_from_env();
  std::string key = dir ? dir->string() : std::string("default");
  Desktop* raw = d.get();
  std::string why;
  auto got = platform::SingleInstance::acquire(key, [raw] { raw->tray.show_main_window(*raw); }, &why);
  if (got && *got == platform::SingleInstance::Outcome::Unreachable) {
    // A second supervisor, HTTP server and autopilot on the same files would undo each other.
    return fail("另一个 QAV 正在使用数据目录 {}，但无法联系到它（{}）；请先结束它再启动", key, why);
  }
  if (!got) {
    // Without the lock the application still runs; only the hand-over of later launches is lost.
    std::fprintf(stderr, "[QAV] single instance: %s\n", got.error().c_str());
    return {};
  }
  if (*got == platform::SingleInstance::Outcome::HandedOver) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace desktop_parts

Desktop::Desktop()
    : update([this] {
        auto c = ctx();
        if (!c) return std::string();
        seams::end_worker_host(*this, *c, true);
        return seams::apply_staged_update(*c);
      }),
      gate([this] { desktop_parts::flush_stores(*this); },
           [this](int code) {
             if (auto next = successor.get(); !next.empty()) {
               if (auto r = start_successor(next); !r)
                 std::fprintf(stderr, "[QAV] restart failed: %s\n", r.error().c_str());
             }
             std::_Exit(code);
           }),
      main_thread_(std::this_thread::get_id()) {}

std::shared_ptr<state::Ctx> Desktop::ctx() const { return shell ? shell->managed() : nullptr; }

void install_desktop(Branches& branches, TrayParts tray) {
  using namespace desktop_parts;
  auto d = std::make_shared<Desktop>();
  d->tray = std::move(tray);
  auto notifier = branches.job_notifier;
  branches.desktop_prepare = [d, notifier] {
    d->job_notifier = notifier;
    d->shell_context = build_shell_context_on_large_stack();
  };
  branches.desktop_plugin = [d](const std::string& name) -> std::function<Result<void>(Shell&)> {
    if (name == "notification")
      return [d](Shell& s) -> Result<void> {
        d->shell = &s;
        (void)platform::notify_init("QAV");  // a session without a notification service still runs
        return {};
      };
    if (name == "single-instance")
      return [d](Shell& s) -> Result<void> {
        d->shell = &s;
        return single_instance_plugin(d);
      };
    if (name == "global-shortcut")
      return [d](Shell& s) -> Result<void> {
        d->shell = &s;
        return platform::init_toolkit();
      };
    return nullptr;
  };
  if (platform::shell_supported())
    branches.desktop = [d](Shell& s) -> Result<void> {
      d->shell = &s;
      return setup_desktop(*d);
    };
}

Result<void> setup_desktop(Desktop& d) {
  using namespace desktop_parts;
  Shell& shell = *d.shell;
  if (auto r = platform::init_toolkit(); !r) return fail(r.error());
  // 1-5: context, crash log, the start record, managed state, background-job notifier.
  auto loaded = state::Ctx::load();
  if (!loaded) return fail(loaded.error());
  std::shared_ptr<state::Ctx> ctx = *loaded;
  crash::install(ctx->data_dir);
  ctx->role = state::Role::Desktop;
  audit::record(*ctx, "local-app", "app.start", "QAV", nlohmann::json::object(), true);
  shell.manage(ctx);
  shell.set_exit_handler([&d](int code) { on_exit_requested(d, code); });
  script_runtime::install_interpreter_runner(*ctx);
  tools::install_builtin_handlers(*ctx);
  install_turn_seams(*ctx);
  if (d.job_notifier) d.job_notifier(ctx);

  // 6-7: worker supervisor, hotkey (a refusal is already in the audit log).
  seams::boot_worker_host(d, ctx);
  (void)d.tray.register_hotkey(d);

  // 8: the main window.
  const ShellContext& sc = *d.shell_context;
  platform::WindowSpec w;
  w.label = kMainWindow;
  w.title = "QAV";
  w.width = 1120;
  w.height = 740;
  w.min_width = 920;
  w.min_height = 620;
  w.icon_rgba = sc.icon_rgba;
  w.icon_size = sc.icon_size;
  w.scheme = sc.scheme;
  w.url = sc.entry_url;
  w.decorated = false;  // the page draws the title bar
  w.background = commands::stored_window_background(ctx->data_dir);
  const assets::Table* table = sc.assets;
  w.resources = [table](std::string_view path, std::string_view) { return assets::serve(*table, path); };
  // Local files: the data directory, the workspace root, and files the chat announces.
  auto files = std::make_shared<assets::LocalFiles>([weak = std::weak_ptr<state::Ctx>(ctx)] {
    std::vector<std::filesystem::path> roots;
    if (auto c = weak.lock()) {
      roots.push_back(c->data_dir);
      if (auto root = sandbox::effective_root(*c)) roots.push_back(*root);
    }
    return roots;
  });
  for (const char* name : {"chat-image", "chat-video", "file-preview"})
    d.asset_events.push_back(ctx->events.subscribe(name, [files](const std::string& n, const nlohmann::json& payload) {
      files->note_event(n, payload);
    }));
  w.asset_scheme = sc.asset_scheme;
  w.asset_files = [files](std::string_view path, std::string_view range) { return files->serve(path, range); };
  const char* args = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  w.no_proxy = args && std::strstr(args, "no-proxy-server");
  w.on_close_request = [] { (void)platform::window_hide(kMainWindow); };
  w.on_view_created = [&d](WebKitWebView* view) { seams::attach_ipc_bridge(d, view); };
  if (auto r = platform::create_window(w); !r) return fail(r.error());

  // 9: transparent background after half a second.
  spawn_or_die("window-background", [&d] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    d.shell->invoke([] {
      if (!platform::window_exists(kMainWindow)) return;
      auto r = platform::window_set_transparent(kMainWindow);
      if (r) r = platform::webview_set_transparent(kMainWindow);
      if (!r) std::fprintf(stderr, "[QAV] set_background_color failed: %s\n", r.error().c_str());
    });
  });

  // 10: the signal thread; a failure to set it up is ignored.
  if (install_quit_signals()) {
    try {
      (void)util::spawn("signals", [&d] {
        for (;;) {
          unsigned char b = 0;
          ssize_t n = ::read(g_signal_pipe[0], &b, 1);
          if (n == 1) graceful_quit(d, "signal", signal_name(b));
          else if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
      });
    } catch (const std::system_error&) {
    }
  }

  // 11-15: trace log, then the guardian inside its span.
  trace::init(ctx->data_dir);
  trace::Span span("guardian", "drain_log+arm+watchdog");
  seams::guardian_drain_log(ctx);
  seams::guardian_arm(ctx);
  seams::start_guardian_watchdog(ctx);

  // 16-18: plug-ins and the tool environment, the plug-in scheduler, the runtimes.
  try {
    d.setup_task.set(util::spawn("plugins-sync", [ctx] {
      seams::plugins_sync(ctx);
      toolenv::ensure_init(ctx->data_dir, ctx->stopping());
    }));
  } catch (const std::system_error&) {
    die("failed to spawn thread");
  }
  seams::start_plugin_scheduler(ctx);
  spawn_or_die("runtime-refresh", [ctx] {
    runtime::refresh_at_start(ctx->runtimes, ctx->events, ctx->stopping(), runtime::kStartDelay);
  });

  // 19: the tray.
  if (auto r = d.tray.create(d, ctx); !r) return fail(r.error());

  // 20: start at login as the configuration says.
  sync_autostart(*ctx);

  // 21-24: HTTP API, model context sizes, autopilot, update check.
  spawn_or_die("http-api-start", [&d, ctx] {
    if (auto r = seams::http_api_restart(d, ctx); !r) std::fprintf(stderr, "[QAV] http server error: %s\n", r.error().c_str());
  });
  if (auto provider = provider_in_use(*ctx))
    spawn_or_die("model-context", [ctx, p = *provider] { seams::refresh_model_context(ctx, p); });
  seams::start_autopilot(ctx);
  seams::start_update_task(d, ctx);
  return {};
}

void graceful_quit(Desktop& d, std::string_view via, std::string_view signal_name) {
  using namespace desktop_parts;
  if (auto ctx = d.ctx()) {
    record_quit(*ctx, via, signal_name);
    seams::guardian_expect_exit(*ctx);
    d.update.apply_once();
  }
  if (d.shell) d.shell->request_exit(0);
}

void tray_quit(Desktop& d) {
  using namespace desktop_parts;
  if (auto ctx = d.ctx()) {
    record_quit(*ctx, "tray");
    seams::guardian_expect_exit(*ctx);
  }
  start_quit_thread(d);
  d.shell->request_exit(0);
}

nlohmann::json quit_app(Desktop& d) {
  using namespace desktop_parts;
  if (auto ctx = d.ctx()) {
    record_quit(*ctx, "ui");
    seams::guardian_expect_exit(*ctx);
  }
  start_quit_thread(d);
  d.shell->request_exit(0);
  return nlohmann::json{{"quit", true}};
}

void api_quit(Desktop& d) {
  try {
    (void)util::spawn("quit", [&d] { desktop_parts::run_quit_thread(d); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "[QAV] the quit thread could not be started\n");
  }
  if (d.shell) d.shell->request_exit(0);
}

Result<nlohmann::json> update_apply(Desktop& d) {
  auto ctx = d.ctx();
  if (!ctx) return fail("state not managed");
  std::filesystem::path program;
  // No worker process starts while the install puts another release at this program's path.
  seams::end_worker_host(d, *ctx, false);
  // Relaunch off: the restart below starts the installed program, once.
  auto done = update::apply_update(*ctx, false, update::ApplyOptions::from_build(), &program);
  if (!done) {
    seams::boot_worker_host(d, ctx);
    return fail(std::move(done.error()));
  }
  ctx->events.emit("update-applied", nlohmann::json{{"msg", *done}});
  seams::guardian_expect_exit(*ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  restart(d, program);
  // No answer: the process ends under this call.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void restart(Desktop& d, const std::filesystem::path& program) {
  d.successor.set(program);
  if (d.shell) d.shell->request_exit(0);
}

void on_exit_requested(Desktop& d, int code) {
  using namespace desktop_parts;
  // The loop has ended: a quit thread whose grace runs out now leaves the exit to this one.
  d.gate.loop_ended();
  if (auto ctx = d.ctx()) {
    record_quit(*ctx, "exit_requested");
    seams::guardian_expect_exit(*ctx);
    d.update.apply_once();
  }
  d.gate.exit(d.update, code);
}

}  // namespace app
