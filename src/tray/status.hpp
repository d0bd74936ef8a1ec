#pragma once
// What the tray shows, as pure functions of a snapshot of the process's state: the menu's
// labels, the tooltip and the status signature that decides whether the menu is rebuilt. The
// snapshot is read from the context by read_status (each member under its own lock, one at a
// time). Any thread.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace config {
struct Config;
}
namespace state {
class Ctx;
}

namespace tray {

inline constexpr const char* kTrayId = "qav-tray";

struct Status {
  bool busy = false;       // a turn runs here or (as the worker last said) in the worker
  size_t running = 0;      // sessions with a turn running in this process
  bool autopilot = false;  // the autopilot's run flag
  bool worker_up = false;  // the worker is active and its port known
  bool worker_enabled = false;  // agent_worker_enabled
  std::string remote;      // remote_label
};

// "远程服务: {host}:{port}" when remote access is on, else "远程服务: 已关闭".
std::string remote_label(const config::Config& c);
std::string remote_label(state::Ctx& ctx);

std::string busy_label(bool busy, size_t running);
std::string autopilot_label(bool on);
std::string engine_label(bool worker_up, bool worker_enabled);
// "QAV · 空闲" or "QAV · 工作中…".
std::string tooltip(bool busy);
// The tooltip until the first refresh: product name, " - ", subtitle.
std::string creation_tooltip(const std::string& product, const std::string& subtitle);

// "{busy}|{running}|{autopilot}|{remote}"; the engine line is left out on purpose.
std::string status_signature(const Status& s);

// The menu, top to bottom: three disabled status lines, a separator, "show", "remote", a
// separator, "quit".
std::vector<platform::MenuEntry> menu_entries(const Status& s);

}  // namespace tray
