#include "tray/tray.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/turn_table.hpp"
#include "app/desktop.hpp"
#include "app/desktop_seams.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "state/ctx.hpp"
#include "tray/hotkey_text.hpp"
#include "util/log.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"
#include "worker/host.hpp"

namespace tray {

namespace tray_parts {

void refresh_now(app::Desktop& app) {
  if (!app.tray_icon) return;
  auto ctx = app.ctx();
  if (!ctx) return;
  Status s = read_status(*ctx);
  std::string sig = status_signature(s);
  bool changed = app.last_sig.with([&](std::string& last) {
    if (last == sig) return false;
    last = sig;
    return true;
  });
  if (changed) (void)app.tray_icon->set_menu(menu_entries(s));
  (void)app.tray_icon->set_title(tooltip(s.busy));
}

Result<void> register_on_main(app::Desktop& app) {
  auto ctx = app.ctx();
  std::string text;
  if (ctx) text = std::string(util::trim(ctx->config.get().hotkey_show));
  if (auto r = platform::hotkey_unregister_all(); !r) return fail(r.error());
  if (text.empty()) return {};
  Result<void> r = [&]() -> Result<void> {
    auto accel = parse_hotkey(text);
    if (!accel) return fail(accel.error());
    return platform::hotkey_register(*accel, [&app] { toggle_main_window(app); });
  }();
  if (!r && ctx)
    audit::record(*ctx, "local-app", "hotkey.register_failed", "tray",
                  nlohmann::json{{"hotkey", text}, {"error", r.error()}}, false);
  return r;
}

}  // namespace tray_parts

std::string remote_label(state::Ctx& ctx) { return remote_label(ctx.config.get()); }

Status read_status(state::Ctx& ctx) {
  Status s;
  // The worker's turns count with this process's own.
  s.running = ctx.turns.running_count() + worker::worker_turns(ctx);
  s.busy = s.running > 0 || app::seams::worker_reports_busy(ctx);
  s.autopilot = app::seams::autopilot_running(ctx);
  s.worker_up = ctx.role.load() != state::Role::Worker && ctx.worker_active.load() && ctx.worker_port.load() != 0;
  auto cfg = ctx.config.get();
  s.worker_enabled = cfg.agent_worker_enabled;
  s.remote = remote_label(cfg);
  return s;
}

std::string status_signature(state::Ctx& ctx) { return status_signature(read_status(ctx)); }

Result<std::vector<platform::MenuEntry>> build_menu(app::Desktop&, state::Ctx& ctx) {
  return menu_entries(read_status(ctx));
}

Result<std::string> write_icon_file(const std::filesystem::path& data_dir, const std::vector<uint8_t>& rgba,
                                    uint32_t size) {
  auto dir = data_dir / "icons";
  (void)util::ensure_dir(dir, 0700);
  auto icon = dir / "qav-tray.png";
  util::RgbaImage img{size, size, rgba};
  const int fd = ::open(icon.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f && fd >= 0) ::close(fd);
  if (!f) return fail("cannot write {}", icon.string());
  auto w = util::write_png(f, img);
  const bool closed = std::fclose(f) == 0;
  if (!w) return fail(w.error());
  if (!closed) return fail("cannot write {}", icon.string());
  return icon.string();
}

Result<void> create(app::Desktop& app, const std::shared_ptr<state::Ctx>& ctx) {
  auto menu = build_menu(app, *ctx);
  if (!menu) return fail(menu.error());
  const auto& sc = *app.shell_context;
  if (sc.icon_rgba.empty()) return fail("the application has no default window icon");
  // Indicators take their icon from a file: the default window icon, written once per start.
  // A file that cannot be written costs the icon's picture, not the start.
  platform::TraySpec spec;
  if (auto icon = write_icon_file(ctx->data_dir, sc.icon_rgba, static_cast<uint32_t>(sc.icon_size))) {
    spec.icon_path = *icon;
  } else {
    util::write_stderr_line("[QAV] ", fmt::format("tray icon shown without its picture: {}", icon.error()));
  }
  spec.id = kTrayId;
  spec.title = creation_tooltip(sc.product_name, sc.subtitle);
  spec.menu = std::move(*menu);
  spec.on_menu = [&app](const std::string& id) {
    if (id == "show") show_main_window(app);
    else if (id == "quit") app::tray_quit(app);
  };
  spec.on_secondary_activate = [&app] { toggle_main_window(app); };
  auto made = platform::create_tray(spec);
  if (!made) return fail(made.error());
  app.tray_icon = std::move(*made);
  try {
    (void)util::spawn("tray-refresh", [&app] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        refresh(app);
      }
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

void refresh(app::Desktop& app) {
  if (!app.shell) return;
  app.shell->invoke([&app] { tray_parts::refresh_now(app); });
}

void show_main_window(app::Desktop& app) {
  if (!app.on_main_thread()) {
    if (app.shell) app.shell->invoke([&app] { show_main_window(app); });
    return;
  }
  if (!platform::window_exists(app::kMainWindow)) return;
  (void)platform::window_show(app::kMainWindow);
  (void)platform::window_unminimize(app::kMainWindow);
  (void)platform::window_focus(app::kMainWindow);
}

void toggle_main_window(app::Desktop& app) {
  if (!app.on_main_thread()) {
    if (app.shell) app.shell->invoke([&app] { toggle_main_window(app); });
    return;
  }
  if (!platform::window_exists(app::kMainWindow)) return;
  auto visible = platform::window_visible(app::kMainWindow);
  if (visible && *visible) (void)platform::window_hide(app::kMainWindow);
  else show_main_window(app);
}

app::TrayParts parts() {
  app::TrayParts p;
  p.create = create;
  p.register_hotkey = register_hotkey;
  p.refresh = refresh;
  p.show_main_window = show_main_window;
  return p;
}

Result<void> register_hotkey(app::Desktop& app) {
  if (app.on_main_thread() || !app.shell) return tray_parts::register_on_main(app);
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto answer = done->get_future();
  app.shell->invoke([&app, done] { done->set_value(tray_parts::register_on_main(app)); });
  return answer.get();
}

}  // namespace tray
