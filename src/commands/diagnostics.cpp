#include "commands/diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "commands/system.hpp"
#include "commands/system_seams.hpp"
#include "config/config.hpp"
#include "crash/crash.hpp"
#include "goal/records.hpp"
#include "memory/records.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "state/toolstat.hpp"
#include "util/utf8.hpp"

namespace commands {

using util::json::Json;

Json list_audit(state::Ctx& ctx) {
  ctx.audit.refresh();  // the worker's records too
  const auto entries = ctx.audit.with([](const audit::Log& log) { return log.entries; });
  Json out = Json::array();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(util::json::to_value(*it));
  return Json{{"entries", std::move(out)}};
}

Json clear_audit(state::Ctx& ctx) {
  audit::clear(ctx);
  audit::record(ctx, "local-user", "audit.clear", "audit", Json::object(), true);
  return Json{{"cleared", true}};
}

Result<Json> delete_audit_entry(state::Ctx& ctx, std::string_view id) {
  if (!audit::remove(ctx, id)) return fail("记录不存在");
  audit::record(ctx, "local-user", "audit.delete", id, Json::object(), true);
  return Json{{"deleted", true}};
}

Json get_overview(state::Ctx& ctx) {
  struct Remote {
    bool enabled;
    std::string host;
    uint16_t port;
  };
  const Remote remote = ctx.config.with([](const config::Config& c) { return Remote{c.remote_enabled, c.host, c.port}; });
  const size_t tools = ctx.tools.with([](const auto& v) { return v.size(); });
  const size_t memories = ctx.memories.with([](const auto& v) { return v.size(); });
  const size_t skills = ctx.skills.with([](const auto& v) { return v.size(); });
  const size_t goals = ctx.goals.with([](const std::vector<goal::Goal>& v) {
    return static_cast<size_t>(std::ranges::count_if(v, [](const goal::Goal& g) { return g.status == "active"; }));
  });
  const size_t todos = ctx.todos.with([](const std::vector<goal::Todo>& v) {
    return static_cast<size_t>(std::ranges::count_if(v, [](const goal::Todo& t) { return t.status != "completed"; }));
  });
  ctx.audit.refresh();
  const size_t audits = ctx.audit.with([](const audit::Log& log) { return log.entries.size(); });
  const bool ai_configured = ctx.ai_config.with([](const ai::AiConfig& c) {
    if (c.providers.empty()) return false;
    auto it = std::ranges::find_if(c.providers, [](const ai::Provider& p) { return p.active; });
    const ai::Provider& p = it != c.providers.end() ? *it : c.providers.front();
    return !p.api_key.empty();
  });
  return Json{{"tool_count", tools},
              {"memory_count", memories},
              {"skill_count", skills},
              {"goal_count", goals},
              {"todo_count", todos},
              {"audit_count", audits},
              {"remote", {{"enabled", remote.enabled}, {"addr", config::join_host_port(remote.host, remote.port)}}},
              {"ai_configured", ai_configured},
              {"autopilot_running", seams::autopilot_running(ctx)}};
}

std::string_view build_platform() {
#if defined(__linux__)
#define QAV_OS "linux"
#elif defined(__APPLE__)
#define QAV_OS "macos"
#else
#define QAV_OS "unknown"
#endif
#if defined(__x86_64__)
#define QAV_ARCH "x86_64"
#elif defined(__aarch64__)
#define QAV_ARCH "aarch64"
#elif defined(__i386__)
#define QAV_ARCH "x86"
#else
#define QAV_ARCH "unknown"
#endif
  return QAV_OS " " QAV_ARCH;
#undef QAV_OS
#undef QAV_ARCH
}

namespace {

// The first kWorstToolsMax entries of the statistics that have failed at least once.
Json worst_tools(const Json& snapshot) {
  Json out = Json::array();
  if (!snapshot.is_array()) return out;
  for (const auto& e : snapshot) {
    if (out.size() >= kWorstToolsMax) break;
    if (!e.is_object()) continue;
    auto f = e.find("fail");
    const bool failed = f != e.end() && ((f->is_number_unsigned() && f->get<uint64_t>() > 0) ||
                                         (f->is_number_integer() && f->get<int64_t>() > 0));
    if (failed) out.push_back(e);
  }
  return out;
}

}  // namespace

Json get_diagnostics(state::Ctx& ctx) {
  const config::Config cfg = ctx.config.get();
  size_t sessions = 0, messages = 0, tools = 0, enabled = 0;
  {
    // Sessions first, then tools: the one place that holds two store locks.
    auto s = ctx.sessions.lock();
    auto t = ctx.tools.lock();
    sessions = s->sessions.size();
    for (const auto& session : s->sessions) messages += session.messages.size();
    tools = t->size();
    enabled = static_cast<size_t>(std::ranges::count_if(*t, [](const registry::ToolDef& d) { return d.enabled; }));
  }
  Json files = Json::array();
  for (std::string_view name : kDiagnosticFiles) {
    std::error_code ec;
    const auto st = std::filesystem::status(ctx.data_dir / name, ec);
    const bool exists = !ec && std::filesystem::exists(st);
    uintmax_t bytes = 0;
    if (exists && std::filesystem::is_regular_file(st)) {
      bytes = std::filesystem::file_size(ctx.data_dir / name, ec);
      if (ec) bytes = 0;
    }
    files.push_back(Json{{"name", name}, {"exists", exists}, {"bytes", bytes}});
  }
  ctx.tool_stats.refresh();
  const Json stats = state::toolstats::snapshot(ctx.tool_stats.get(), ctx.tools.names());
  Json crashes = Json::array();
  for (auto& r : crash::tail(ctx.data_dir, kCrashTailMax)) crashes.push_back(std::move(r));
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.created_at);
  return Json{{"version", app::kVersion},
              {"platform", build_platform()},
              {"elevated", is_elevated()},
              {"uptime_secs", static_cast<uint64_t>(std::max<int64_t>(0, uptime.count()))},
              {"remote", {{"enabled", cfg.remote_enabled}, {"port", cfg.port}}},
              {"sessions", {{"count", sessions}, {"messages", messages}}},
              {"tools", {{"total", tools}, {"enabled", enabled}}},
              {"data_dir", util::lossy_utf8(ctx.data_dir.native())},
              {"files", std::move(files)},
              {"worst_tools", worst_tools(stats)},
              {"guardian", seams::guardian_diagnose(ctx.data_dir, cfg.client_key)},
              {"crashes", std::move(crashes)}};
}

void ui_mounted(state::Ctx& ctx) { audit::record(ctx, "local-app", "ui.mounted", "QAV", Json::object(), true); }

}  // namespace commands
