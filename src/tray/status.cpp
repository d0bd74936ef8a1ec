#include "tray/status.hpp"

#include <fmt/format.h>

#include "config/config.hpp"

namespace tray {

std::string remote_label(const config::Config& c) {
  if (!c.remote_enabled) return "远程服务: 已关闭";
  return fmt::format("远程服务: {}:{}", c.host, c.port);
}

std::string busy_label(bool busy, size_t running) {
  if (!busy) return "状态: 空闲";
  return fmt::format("状态: 工作中（{} 回合在跑）", running);
}

std::string autopilot_label(bool on) { return on ? "Autopilot: 运行中" : "Autopilot: 已暂停"; }

std::string engine_label(bool worker_up, bool worker_enabled) {
  if (worker_up) return "引擎: worker 子进程";
  if (worker_enabled) return "引擎: 进程内（worker 回退中）";
  return "引擎: 进程内（未启用 worker）";
}

std::string tooltip(bool busy) { return busy ? "QAV · 工作中…" : "QAV · 空闲"; }

std::string creation_tooltip(const std::string& product, const std::string& subtitle) {
  return product + " - " + subtitle;
}

std::string status_signature(const Status& s) {
  // The engine line is part of it: a worker that comes up after the menu was built shows.
  return fmt::format("{}|{}|{}|{}|{}|{}", s.busy ? "true" : "false", s.running, s.autopilot ? "true" : "false",
                     s.remote, s.worker_up ? "true" : "false", s.worker_enabled ? "true" : "false");
}

std::vector<platform::MenuEntry> menu_entries(const Status& s) {
  using E = platform::MenuEntry;
  return {
      E{"st-busy", busy_label(s.busy, s.running), false, false},
      E{"st-autopilot", autopilot_label(s.autopilot), false, false},
      E{"st-engine", engine_label(s.worker_up, s.worker_enabled), false, false},
      E{"", "", false, true},
      E{"show", "显示主窗口", true, false},
      E{"remote", s.remote, true, false},
      E{"", "", false, true},
      E{"quit", "退出 QAV", true, false},
  };
}

}  // namespace tray
