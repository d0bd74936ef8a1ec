// The command API's table: one row per method (method name, command name, arguments in the
// order they are sent). A row's argument is [key, kind, rule]: the kind ends in "?" when null is
// allowed; `absent` is what is sent when the caller gives nothing, `empty` what is sent in place
// of an empty text.
export type ArgKind = "text" | "bool" | "port" | "uint" | "number" | "texts" | "json";
export type ArgRule = { absent?: unknown; empty?: unknown };
export type ArgSpec = readonly [key: string, kind: ArgKind | `${ArgKind}?`, rule?: ArgRule];
export type MethodRow = readonly [method: string, command: string, args: readonly ArgSpec[]];

export const METHODS = [
  ["overview", "get_overview", []],
  ["listTools", "list_tools", []],
  ["registerTool", "register_tool", [["name", "text"], ["description", "text"], ["url", "text"]]],
  ["registerScriptTool", "register_script_tool", [["name", "text"], ["description", "text"], ["runtime", "text"], ["code", "text"]]],
  ["removeTool", "remove_tool", [["id", "text"]]],
  ["setToolEnabled", "set_tool_enabled", [["id", "text"], ["enabled", "bool"]]],
  ["invokeTool", "invoke_tool", [["id", "text"], ["params", "json"]]],
  ["listRuntimes", "list_runtimes", []],
  ["refreshRuntimes", "refresh_runtimes", []],
  ["addRuntime", "add_runtime", [["id", "text"], ["name", "text"], ["path", "text"], ["lang", "text"]]],
  ["removeRuntime", "remove_runtime", [["id", "text"]]],
  ["setRuntimeEnabled", "set_runtime_enabled", [["id", "text"], ["enabled", "bool"]]],
  ["runScript", "run_script", [["runtime", "text"], ["code", "text"], ["params", "json"]]],
  ["listAudit", "list_audit", []],
  ["clearAudit", "clear_audit", []],
  ["deleteAuditEntry", "delete_audit_entry", [["id", "text"]]],
  ["getRemoteConfig", "get_remote_config", []],
  ["installCli", "install_cli", []],
  ["saveRemoteConfig", "save_remote_config", [["remoteEnabled", "bool"], ["host", "text"], ["port", "port"]]],
  ["regenerateClientKey", "regenerate_client_key", []],
  ["saveAccessPassword", "save_access_password", [["password", "text"], ["passwordEnabled", "bool"]]],
  ["regenerateAccessPassword", "regenerate_access_password", []],
  ["testConnectivity", "test_connectivity", []],
  ["getGuardLimits", "get_guard_limits", []],
  ["setGuardLimits", "set_guard_limits", [["wordRepeatMax", "uint"], ["toolLoopMax", "uint"]]],
  ["getToolEnvSettings", "get_tool_env_settings", []],
  ["setToolEnvSettings", "set_tool_env_settings", [["toolTimeoutSecs", "uint"], ["defaultShell", "text"]]],
  ["listPlugins", "list_plugins", []],
  ["togglePlugin", "toggle_plugin", [["id", "text"], ["enabled", "bool"]]],
  ["refreshPlugins", "refresh_plugins", []],
  ["getCustomPrompt", "get_custom_prompt", []],
  ["setCustomPrompt", "set_custom_prompt", [["customPrompt", "text"]]],
  ["getSystemPrompt", "get_system_prompt", []],
  ["setSystemPrompt", "set_system_prompt", [["systemPrompt", "text"]]],
  ["getBehaviorSettings", "get_behavior_settings", []],
  ["setBehaviorSettings", "set_behavior_settings", [["autoDrive", "bool"], ["toolApproval", "text"], ["moderationEnabled", "bool"], ["autoDelegate", "bool?"], ["compatMode", "bool?"], ["subagentMax", "uint", {absent: 3}], ["blockedWords", "texts?"]]],
  ["spawnSubagent", "subagent_spawn", [["task", "text"], ["title", "text?", {empty: null}], ["sessionId", "text?", {empty: null}]]],
  ["subagentRunning", "subagent_running", []],
  ["stopSubagent", "stop_subagent", [["sessionId", "text"]]],
  ["cancelShell", "cancel_shell", [["jobId", "text"]]],
  ["listRunningShells", "list_running_shells", []],
  ["getShellDetail", "get_shell_detail", [["jobId", "text"]]],
  ["getRemoteQr", "get_remote_qr", []],
  ["getLanInfo", "get_lan_info", []],
  ["saveCloudRelay", "save_cloud_relay", [["url", "text"]]],
  ["saveStunServers", "save_stun_servers", [["servers", "texts"]]],
  ["listProviders", "list_providers", []],
  ["addProvider", "add_provider", [["name", "text"], ["protocol", "text"], ["baseUrl", "text"], ["apiKey", "text"], ["model", "text"]]],
  ["updateProvider", "update_provider", [["id", "text"], ["name", "text"], ["protocol", "text"], ["baseUrl", "text"], ["apiKey", "text"], ["model", "text"]]],
  ["removeProvider", "remove_provider", [["id", "text"]]],
  ["setProviderActive", "set_provider_active", [["id", "text"], ["active", "bool"]]],
  ["getAiParams", "get_ai_params", []],
  ["setAiParams", "set_ai_params", [["temperature", "number?"], ["reasoningEffort", "text"]]],
  ["listProviderModels", "list_provider_models", [["protocol", "text"], ["baseUrl", "text"], ["apiKey", "text"]]],
  ["chat", "chat", [["sessionId", "text"], ["message", "text"], ["images", "texts?", {absent: null}]]],
  ["chatStream", "chat_stream", [["sessionId", "text"], ["message", "text"], ["eventName", "text"], ["images", "texts?", {absent: null}]]],
  ["extractFile", "extract_file", [["filename", "text"], ["data", "text"]]],
  ["openPath", "open_path", [["path", "text"], ["reveal", "bool", {absent: false}]]],
  ["saveFileAs", "save_file_as", [["path", "text"], ["suggestedName", "text?", {empty: null}]]],
  ["fetchWebpage", "fetch_webpage", [["url", "text"]]],
  ["checkPort", "check_port", [["host", "text"], ["port", "port"]]],
  ["compressSession", "compress_session", [["sessionId", "text", {absent: ""}]]],
  ["mcpDiscover", "mcp_discover", [["host", "text"], ["start", "port"], ["end", "port"]]],
  ["mcpConnect", "mcp_connect", [["url", "text"]]],
  ["mcpList", "mcp_list", []],
  ["mcpToggle", "mcp_toggle", [["id", "text"], ["enabled", "bool"]]],
  ["mcpRemove", "mcp_remove", [["id", "text"]]],
  ["mcpImport", "mcp_import", [["id", "text"]]],
  ["chatInterrupt", "chat_interrupt", [["sessionId", "text", {absent: ""}]]],
  ["toolApprove", "tool_approve", [["id", "text"], ["allow", "bool"]]],
  ["setToolApproval", "set_tool_approval", [["mode", "text"]]],
  ["getToolApproval", "get_tool_approval", []],
  ["getAutostart", "get_autostart", []],
  ["setAutostart", "set_autostart", [["enabled", "bool"]]],
  ["setWindowBackground", "set_window_background", [["color", "text"]]],
  ["getHotkey", "get_hotkey", []],
  ["setHotkey", "set_hotkey", [["hotkey", "text"]]],
  ["getDesktopTools", "get_desktop_tools", []],
  ["setDesktopTools", "set_desktop_tools", [["screen", "bool"], ["mouse", "bool"], ["keyboard", "bool"], ["diagram", "bool"], ["viewimage", "bool"]]],
  ["getSyntaxCheck", "get_syntax_check", []],
  ["setSyntaxCheck", "set_syntax_check", [["enabled", "bool"]]],
  ["getElevation", "get_elevation", []],
  ["setElevation", "set_elevation", [["enabled", "bool"]]],
  ["toggleAutopilot", "toggle_autopilot", []],
  ["checkUpdates", "check_updates", []],
  ["updateDownload", "update_download", []],
  ["updateApply", "update_apply", []],
  ["getToolStats", "get_tool_stats", []],
  ["getDiagnostics", "get_diagnostics", []],
  ["contextPreview", "context_preview", [["sessionId", "text", {absent: ""}]]],
  ["contextMetrics", "context_metrics", [["sessionId", "text", {absent: ""}]]],
  ["listSessions", "list_sessions", []],
  ["getSession", "get_session", [["sessionId", "text", {absent: ""}]]],
  ["createSession", "create_session", [["title", "text", {absent: ""}]]],
  ["setActiveSession", "set_active_session", [["sessionId", "text"]]],
  ["renameSession", "rename_session", [["sessionId", "text"], ["title", "text"]]],
  ["deleteSession", "delete_session", [["sessionId", "text"]]],
  ["deleteSessions", "delete_sessions", [["sessionIds", "texts"]]],
  ["setSessionFavorite", "set_session_favorite", [["sessionId", "text"], ["favorite", "bool"]]],
  ["setSessionColor", "set_session_color", [["sessionId", "text"], ["color", "text"]]],
  ["clearSession", "clear_session", [["sessionId", "text", {absent: ""}]]],
  ["listMemories", "list_memories", []],
  ["addMemory", "add_memory", [["content", "text"]]],
  ["deleteMemories", "delete_memories", [["ids", "texts"]]],
  ["listSkills", "list_skills", []],
  ["addSkill", "add_skill", [["name", "text"], ["summary", "text"]]],
  ["deleteSkills", "delete_skills", [["ids", "texts"]]],
  ["listGoals", "list_goals", []],
  ["createGoal", "create_goal", [["title", "text"], ["detail", "text"]]],
  ["updateGoalStatus", "update_goal_status", [["id", "text"], ["status", "text"]]],
  ["removeGoal", "remove_goal", [["id", "text"]]],
  ["listTodos", "list_todos", []],
  ["addTodo", "add_todo", [["content", "text"], ["goalId", "text?"]]],
  ["updateTodoStatus", "update_todo_status", [["id", "text"], ["status", "text"]]],
  ["removeTodo", "remove_todo", [["id", "text"]]],
  ["quitApp", "quit_app", []],
] as const satisfies readonly MethodRow[];

// Commands that the frame invokes by name, without a method.
export const DIRECT_COMMANDS = ["open_external", "mem_usage", "ui_mounted", "qr_svg_url", "get_remote_status", "is_headless"] as const;

// The argument object of one call: the table's keys in order, each filled from its parameter
// or its rule. A key the caller left out and no rule covers is not sent (the backend then names
// it), except that a key allowing null gets null.
export function buildArgs(args: readonly ArgSpec[], params: readonly unknown[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  args.forEach(([key, kind, rule], i) => {
    let v = params[i];
    if (v === undefined && rule && "absent" in rule) v = rule.absent;
    if (v === "" && rule && "empty" in rule) v = rule.empty;
    if (v === undefined && kind.endsWith("?")) v = null;
    if (v !== undefined) out[key] = v;
  });
  return out;
}
