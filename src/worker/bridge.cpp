#include "worker/bridge.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace worker {

namespace {
std::mutex g_mu;
EventSink g_sink;
ReloadHook g_reload;
}  // namespace

void set_event_sink(EventSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

bool has_event_sink() {
  std::lock_guard lock(g_mu);
  return static_cast<bool>(g_sink);
}

void emit_ui(const std::string& name, const nlohmann::json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (sink) sink(name, payload);
}

void set_reload_hook(ReloadHook hook) {
  std::lock_guard lock(g_mu);
  g_reload = std::move(hook);
}

void notify_reload_if_hosting() {
  if (IN_WORKER.load() || !ACTIVE.load() || PORT.load() == 0) return;
  ReloadHook hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_reload;
  }
  if (hook) hook();
}

}  // namespace worker
