#include "ipc/table.hpp"

#include <algorithm>

namespace ipc {

namespace {

constexpr Param kCtx{Kind::Context, {}};
constexpr Param kApp{Kind::App, {}};
constexpr Param P(Kind k, std::string_view key) { return {k, key}; }

template <class... Ps>
constexpr Command C(std::string_view name, Mode mode, AnswerKind answer, Ps... ps) {
  static_assert(sizeof...(Ps) <= kMaxParams);
  Command c{name, mode, answer, static_cast<uint8_t>(sizeof...(Ps)), {}};
  size_t i = 0;
  ((c.slots[i++] = ps), ...);
  return c;
}

// Marks a synchronous command that waits on the user or on other programs.
constexpr Command waiting(Command c) {
  c.waits = true;
  return c;
}

constexpr std::array<Command, kCommandCount> kTable = {
    // Chat, context and sub-agents
    C("chat", Mode::Async, AnswerKind::ValueOrError, kCtx, kApp, P(Kind::String, "sessionId"), P(Kind::String, "message"), P(Kind::OptStrings, "images")),
    C("chat_stream", Mode::Async, AnswerKind::ValueOrError, kCtx, kApp, P(Kind::String, "sessionId"), P(Kind::String, "message"), P(Kind::String, "eventName"), P(Kind::OptStrings, "images")),
    C("chat_interrupt", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("compress_session", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("context_metrics", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("context_preview", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("subagent_spawn", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "task"), P(Kind::OptString, "title"), P(Kind::OptString, "sessionId")),
    C("stop_subagent", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("subagent_running", Mode::Sync, AnswerKind::Integer),
    // Sessions
    C("list_sessions", Mode::Sync, AnswerKind::Value, kCtx),
    C("get_session", Mode::Sync, AnswerKind::Value, kCtx, P(Kind::String, "sessionId")),
    C("create_session", Mode::Sync, AnswerKind::Value, kCtx, P(Kind::String, "title")),
    C("rename_session", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId"), P(Kind::String, "title")),
    C("clear_session", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("delete_session", Mode::Sync, AnswerKind::Value, kCtx, P(Kind::String, "sessionId")),
    C("delete_sessions", Mode::Sync, AnswerKind::Value, kCtx, P(Kind::Strings, "sessionIds")),
    C("set_active_session", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId")),
    C("set_session_color", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId"), P(Kind::String, "color")),
    C("set_session_favorite", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "sessionId"), P(Kind::Bool, "favorite")),
    // Memories, skills, goals, to-do items and the autopilot
    C("add_memory", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "content")),
    C("list_memories", Mode::Sync, AnswerKind::Value, kCtx),
    C("delete_memories", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Strings, "ids")),
    C("add_skill", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "name"), P(Kind::String, "summary")),
    C("list_skills", Mode::Sync, AnswerKind::Value, kCtx),
    C("delete_skills", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Strings, "ids")),
    C("create_goal", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "title"), P(Kind::String, "detail")),
    C("list_goals", Mode::Sync, AnswerKind::Value, kCtx),
    C("remove_goal", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("update_goal_status", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::String, "status")),
    C("add_todo", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "content"), P(Kind::OptString, "goalId")),
    C("list_todos", Mode::Sync, AnswerKind::Value, kCtx),
    C("remove_todo", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("update_todo_status", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::String, "status")),
    C("toggle_autopilot", Mode::Sync, AnswerKind::Value, kCtx),
    // Providers, models and connectivity
    C("list_providers", Mode::Sync, AnswerKind::Value, kCtx),
    C("add_provider", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "name"), P(Kind::String, "protocol"), P(Kind::String, "baseUrl"), P(Kind::String, "apiKey"), P(Kind::String, "model")),
    C("update_provider", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::String, "name"), P(Kind::String, "protocol"), P(Kind::String, "baseUrl"), P(Kind::String, "apiKey"), P(Kind::String, "model")),
    C("remove_provider", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("set_provider_active", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Bool, "active")),
    C("get_ai_params", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_ai_params", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::OptNumber, "temperature"), P(Kind::String, "reasoningEffort")),
    C("list_provider_models", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "protocol"), P(Kind::String, "baseUrl"), P(Kind::String, "apiKey")),
    C("test_connectivity", Mode::Async, AnswerKind::ValueOrError, kCtx),
    // Tools, scripts, approvals and background shells
    C("list_tools", Mode::Sync, AnswerKind::Value, kCtx),
    C("register_tool", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "name"), P(Kind::String, "description"), P(Kind::String, "url")),
    C("register_script_tool", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "name"), P(Kind::String, "description"), P(Kind::String, "runtime"), P(Kind::String, "code")),
    C("set_tool_enabled", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Bool, "enabled")),
    C("remove_tool", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("invoke_tool", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Value, "params")),
    C("run_script", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "runtime"), P(Kind::String, "code"), P(Kind::Value, "params")),
    C("get_tool_approval", Mode::Async, AnswerKind::ValueOrError, kCtx),
    C("set_tool_approval", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "mode")),
    C("tool_approve", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Bool, "allow")),
    C("list_running_shells", Mode::Async, AnswerKind::ValueOrError),
    C("get_shell_detail", Mode::Async, AnswerKind::ValueOrError, P(Kind::String, "jobId")),
    C("cancel_shell", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "jobId")),
    // MCP servers
    C("mcp_list", Mode::Async, AnswerKind::ValueOrError, kCtx),
    C("mcp_connect", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "url")),
    C("mcp_discover", Mode::Async, AnswerKind::ValueOrError, P(Kind::String, "host"), P(Kind::Port, "start"), P(Kind::Port, "end")),
    C("mcp_import", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("mcp_toggle", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Bool, "enabled")),
    C("mcp_remove", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    // Settings
    C("get_system_prompt", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_system_prompt", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "systemPrompt")),
    C("get_custom_prompt", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_custom_prompt", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "customPrompt")),
    C("get_desktop_tools", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_desktop_tools", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Bool, "screen"), P(Kind::Bool, "mouse"), P(Kind::Bool, "keyboard"), P(Kind::Bool, "diagram"), P(Kind::Bool, "viewimage")),
    C("get_syntax_check", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_syntax_check", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Bool, "enabled")),
    C("get_hotkey", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_hotkey", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "hotkey")),
    C("get_guard_limits", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_guard_limits", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Count, "wordRepeatMax"), P(Kind::Count, "toolLoopMax")),
    C("get_behavior_settings", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_behavior_settings", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Bool, "autoDrive"), P(Kind::String, "toolApproval"), P(Kind::Bool, "moderationEnabled"), P(Kind::OptBool, "autoDelegate"), P(Kind::OptBool, "compatMode"), P(Kind::OptCount, "subagentMax"), P(Kind::OptStrings, "blockedWords")),
    C("get_tool_env_settings", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_tool_env_settings", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Count, "toolTimeoutSecs"), P(Kind::String, "defaultShell")),
    C("get_autostart", Mode::Sync, AnswerKind::Value, kApp, kCtx),
    C("set_autostart", Mode::Sync, AnswerKind::ValueOrError, kApp, kCtx, P(Kind::Bool, "enabled")),
    C("set_window_background", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "color")),
    // Audit, overview and diagnostics
    C("list_audit", Mode::Sync, AnswerKind::Value, kCtx),
    C("clear_audit", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    C("delete_audit_entry", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("get_overview", Mode::Sync, AnswerKind::Value, kCtx),
    C("get_diagnostics", Mode::Sync, AnswerKind::Value, kCtx),
    C("get_tool_stats", Mode::Sync, AnswerKind::Value, kCtx),
    C("mem_usage", Mode::Sync, AnswerKind::Integer),
    C("ui_mounted", Mode::Sync, AnswerKind::Nothing, kCtx),
    C("is_headless", Mode::Sync, AnswerKind::Boolean),
    // Runtimes and plug-ins
    C("list_runtimes", Mode::Sync, AnswerKind::Value, kCtx),
    waiting(C("add_runtime", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::String, "name"), P(Kind::String, "path"), P(Kind::String, "lang"))),
    C("remove_runtime", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id")),
    C("set_runtime_enabled", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Bool, "enabled")),
    waiting(C("refresh_runtimes", Mode::Sync, AnswerKind::Value, kCtx)),
    C("list_plugins", Mode::Sync, AnswerKind::Value, kCtx),
    C("toggle_plugin", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "id"), P(Kind::Bool, "enabled")),
    C("refresh_plugins", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    // System integration and utilities
    C("install_cli", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    C("get_elevation", Mode::Sync, AnswerKind::Value, kCtx),
    C("set_elevation", Mode::Async, AnswerKind::ValueOrError, kApp, kCtx, P(Kind::Bool, "enabled")),
    waiting(C("open_path", Mode::Sync, AnswerKind::NothingOrError, kCtx, P(Kind::String, "path"), P(Kind::OptBool, "reveal"))),
    C("open_external", Mode::Sync, AnswerKind::NothingOrError, P(Kind::String, "url")),
    waiting(C("save_file_as", Mode::Sync, AnswerKind::StringOrNullOrError, P(Kind::String, "path"), P(Kind::OptString, "suggestedName"))),
    C("check_port", Mode::Async, AnswerKind::ValueOrError, P(Kind::String, "host"), P(Kind::Port, "port")),
    C("fetch_webpage", Mode::Async, AnswerKind::ValueOrError, P(Kind::String, "url")),
    C("extract_file", Mode::Async, AnswerKind::ValueOrError, P(Kind::String, "filename"), P(Kind::String, "data")),
    C("quit_app", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    // Remote access
    C("get_remote_status", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    C("get_remote_config", Mode::Sync, AnswerKind::Value, kCtx),
    C("save_remote_config", Mode::Async, AnswerKind::ValueOrError, kCtx, P(Kind::Bool, "remoteEnabled"), P(Kind::String, "host"), P(Kind::Port, "port")),
    C("save_access_password", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "password"), P(Kind::Bool, "passwordEnabled")),
    C("regenerate_access_password", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    C("regenerate_client_key", Mode::Sync, AnswerKind::ValueOrError, kCtx),
    C("save_stun_servers", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::Strings, "servers")),
    C("save_cloud_relay", Mode::Sync, AnswerKind::ValueOrError, kCtx, P(Kind::String, "url")),
    C("get_lan_info", Mode::Async, AnswerKind::ValueOrError, kCtx),
    C("get_remote_qr", Mode::Async, AnswerKind::ValueOrError, kCtx),
    C("qr_svg_url", Mode::Sync, AnswerKind::StringOrError, P(Kind::String, "url")),
    // Updates
    C("check_updates", Mode::Async, AnswerKind::ValueOrError, kApp),
    C("update_download", Mode::Async, AnswerKind::ValueOrError, kApp, kCtx),
    C("update_apply", Mode::Async, AnswerKind::ValueOrError, kApp, kCtx),
};

// Shorter names first, then by bytes: a lookup compares lengths before any byte.
constexpr bool shorter_or_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr std::array<uint8_t, kCommandCount> sorted_index() {
  std::array<uint8_t, kCommandCount> idx{};
  for (size_t i = 0; i < kCommandCount; ++i) idx[i] = static_cast<uint8_t>(i);
  std::ranges::sort(idx, [](uint8_t a, uint8_t b) { return shorter_or_less(kTable[a].name, kTable[b].name); });
  return idx;
}

constexpr auto kByName = sorted_index();

constexpr bool names_unique_and_bounded() {
  for (size_t i = 0; i < kCommandCount; ++i) {
    auto n = kTable[kByName[i]].name;
    if (n.size() < kShortestName || n.size() > kLongestName) return false;
    if (i > 0 && kTable[kByName[i - 1]].name == n) return false;
  }
  return true;
}
static_assert(names_unique_and_bounded());

}  // namespace

std::span<const Command> commands() noexcept { return kTable; }

const Command* find_command(std::string_view name) noexcept {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = std::ranges::lower_bound(kByName, name, shorter_or_less, [](uint8_t i) { return kTable[i].name; });
  if (it == kByName.end() || kTable[*it].name != name) return nullptr;
  return &kTable[*it];
}

}  // namespace ipc
