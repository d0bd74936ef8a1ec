// @vitest-environment node
import { afterEach, describe, expect, test } from "vitest";

import { api, listen, setTransport } from "./bridge";
import { METHODS } from "./commands";
import type { EventDelivery, Transport } from "./transport";

// A transport that records calls and lets the test send events and finish calls.
function fakeTransport() {
  const calls: { command: string; args: Record<string, unknown>; json: string }[] = [];
  const handlers = new Map<string, Set<(d: EventDelivery) => void>>();
  const pending: { command: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  let auto = true;
  const t: Transport = {
    invoke: (command, args) => {
      calls.push({ command, args, json: JSON.stringify(args) });
      if (auto) return Promise.resolve(null);
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    },
    listen: async (event, handler) => {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    version: async () => "0.6.22",
    convertFileSrc: (p) => p,
    window: {} as Transport["window"],
  };
  return {
    t,
    calls,
    pending,
    hold: () => (auto = false),
    emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ event, id: 0, payload })),
    subscribers: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

afterEach(() => setTransport(null));

// [method, arguments, command, the argument object as sent]
const CASES: [string, unknown[], string, string][] = [
  ["overview", [], "get_overview", `{}`],
  ["listTools", [], "list_tools", `{}`],
  ["registerTool", ["n", "d", "u"], "register_tool", `{"name":"n","description":"d","url":"u"}`],
  ["registerScriptTool", ["n", "d", "py", "c"], "register_script_tool", `{"name":"n","description":"d","runtime":"py","code":"c"}`],
  ["removeTool", ["t1"], "remove_tool", `{"id":"t1"}`],
  ["setToolEnabled", ["t1", false], "set_tool_enabled", `{"id":"t1","enabled":false}`],
  ["invokeTool", ["t1", { a: [1] }], "invoke_tool", `{"id":"t1","params":{"a":[1]}}`],
  ["listRuntimes", [], "list_runtimes", `{}`],
  ["refreshRuntimes", [], "refresh_runtimes", `{}`],
  ["addRuntime", ["i", "n", "/p", "py"], "add_runtime", `{"id":"i","name":"n","path":"/p","lang":"py"}`],
  ["removeRuntime", ["i"], "remove_runtime", `{"id":"i"}`],
  ["setRuntimeEnabled", ["i", true], "set_runtime_enabled", `{"id":"i","enabled":true}`],
  ["runScript", ["py", "c", null], "run_script", `{"runtime":"py","code":"c","params":null}`],
  ["listAudit", [], "list_audit", `{}`],
  ["clearAudit", [], "clear_audit", `{}`],
  ["deleteAuditEntry", ["a1"], "delete_audit_entry", `{"id":"a1"}`],
  ["getRemoteConfig", [], "get_remote_config", `{}`],
  ["installCli", [], "install_cli", `{}`],
  ["saveRemoteConfig", [true, "0.0.0.0", 8600], "save_remote_config", `{"remoteEnabled":true,"host":"0.0.0.0","port":8600}`],
  ["regenerateClientKey", [], "regenerate_client_key", `{}`],
  ["saveAccessPassword", ["pw", true], "save_access_password", `{"password":"pw","passwordEnabled":true}`],
  ["regenerateAccessPassword", [], "regenerate_access_password", `{}`],
  ["testConnectivity", [], "test_connectivity", `{}`],
  ["getGuardLimits", [], "get_guard_limits", `{}`],
  ["setGuardLimits", [5, 6], "set_guard_limits", `{"wordRepeatMax":5,"toolLoopMax":6}`],
  ["getToolEnvSettings", [], "get_tool_env_settings", `{}`],
  ["setToolEnvSettings", [30, "bash"], "set_tool_env_settings", `{"toolTimeoutSecs":30,"defaultShell":"bash"}`],
  ["listPlugins", [], "list_plugins", `{}`],
  ["togglePlugin", ["p", true], "toggle_plugin", `{"id":"p","enabled":true}`],
  ["refreshPlugins", [], "refresh_plugins", `{}`],
  ["getCustomPrompt", [], "get_custom_prompt", `{}`],
  ["setCustomPrompt", ["x"], "set_custom_prompt", `{"customPrompt":"x"}`],
  ["getSystemPrompt", [], "get_system_prompt", `{}`],
  ["setSystemPrompt", ["x"], "set_system_prompt", `{"systemPrompt":"x"}`],
  ["getBehaviorSettings", [], "get_behavior_settings", `{}`],
  ["setBehaviorSettings", [true, "ask", false, null, true], "set_behavior_settings",
    `{"autoDrive":true,"toolApproval":"ask","moderationEnabled":false,"autoDelegate":null,"compatMode":true,"subagentMax":3,"blockedWords":null}`],
  ["setBehaviorSettings", [false, "auto", true, true, null, 0, ["a"]], "set_behavior_settings",
    `{"autoDrive":false,"toolApproval":"auto","moderationEnabled":true,"autoDelegate":true,"compatMode":null,"subagentMax":0,"blockedWords":["a"]}`],
  ["spawnSubagent", ["task", "", ""], "subagent_spawn", `{"task":"task","title":null,"sessionId":null}`],
  ["spawnSubagent", ["task", "T", "s1"], "subagent_spawn", `{"task":"task","title":"T","sessionId":"s1"}`],
  ["subagentRunning", [], "subagent_running", `{}`],
  ["stopSubagent", ["s1"], "stop_subagent", `{"sessionId":"s1"}`],
  ["cancelShell", ["j1"], "cancel_shell", `{"jobId":"j1"}`],
  ["listRunningShells", [], "list_running_shells", `{}`],
  ["getShellDetail", ["j1"], "get_shell_detail", `{"jobId":"j1"}`],
  ["getRemoteQr", [], "get_remote_qr", `{}`],
  ["getLanInfo", [], "get_lan_info", `{}`],
  ["saveCloudRelay", ["wss://r"], "save_cloud_relay", `{"url":"wss://r"}`],
  ["saveStunServers", [["a:1", "b:2"]], "save_stun_servers", `{"servers":["a:1","b:2"]}`],
  ["listProviders", [], "list_providers", `{}`],
  ["addProvider", ["n", "openai", "http://b", "k", "m"], "add_provider", `{"name":"n","protocol":"openai","baseUrl":"http://b","apiKey":"k","model":"m"}`],
  ["updateProvider", ["i", "n", "openai", "http://b", "k", "m"], "update_provider", `{"id":"i","name":"n","protocol":"openai","baseUrl":"http://b","apiKey":"k","model":"m"}`],
  ["removeProvider", ["i"], "remove_provider", `{"id":"i"}`],
  ["setProviderActive", ["i", true], "set_provider_active", `{"id":"i","active":true}`],
  ["getAiParams", [], "get_ai_params", `{}`],
  ["setAiParams", [null, "high"], "set_ai_params", `{"temperature":null,"reasoningEffort":"high"}`],
  ["setAiParams", [0.5, ""], "set_ai_params", `{"temperature":0.5,"reasoningEffort":""}`],
  ["listProviderModels", ["openai", "http://b", "k"], "list_provider_models", `{"protocol":"openai","baseUrl":"http://b","apiKey":"k"}`],
  ["chat", ["s1", "hi"], "chat", `{"sessionId":"s1","message":"hi","images":null}`],
  ["chat", ["s1", "hi", ["data:x"]], "chat", `{"sessionId":"s1","message":"hi","images":["data:x"]}`],
  ["extractFile", ["a.pdf", "b64"], "extract_file", `{"filename":"a.pdf","data":"b64"}`],
  ["openPath", ["/tmp/a"], "open_path", `{"path":"/tmp/a","reveal":false}`],
  ["openPath", ["/tmp/a", true], "open_path", `{"path":"/tmp/a","reveal":true}`],
  ["saveFileAs", ["/tmp/a", ""], "save_file_as", `{"path":"/tmp/a","suggestedName":null}`],
  ["saveFileAs", ["/tmp/a", "b.png"], "save_file_as", `{"path":"/tmp/a","suggestedName":"b.png"}`],
  ["fetchWebpage", ["http://x"], "fetch_webpage", `{"url":"http://x"}`],
  ["checkPort", ["127.0.0.1", 80], "check_port", `{"host":"127.0.0.1","port":80}`],
  ["compressSession", [], "compress_session", `{"sessionId":""}`],
  ["mcpDiscover", ["127.0.0.1", 1, 2], "mcp_discover", `{"host":"127.0.0.1","start":1,"end":2}`],
  ["mcpConnect", ["http://m"], "mcp_connect", `{"url":"http://m"}`],
  ["mcpList", [], "mcp_list", `{}`],
  ["mcpToggle", ["m", false], "mcp_toggle", `{"id":"m","enabled":false}`],
  ["mcpRemove", ["m"], "mcp_remove", `{"id":"m"}`],
  ["mcpImport", ["m"], "mcp_import", `{"id":"m"}`],
  ["chatInterrupt", [], "chat_interrupt", `{"sessionId":""}`],
  ["chatInterrupt", ["s1"], "chat_interrupt", `{"sessionId":"s1"}`],
  ["toolApprove", ["a", true], "tool_approve", `{"id":"a","allow":true}`],
  ["setToolApproval", ["ask"], "set_tool_approval", `{"mode":"ask"}`],
  ["getToolApproval", [], "get_tool_approval", `{}`],
  ["getAutostart", [], "get_autostart", `{}`],
  ["setAutostart", [true], "set_autostart", `{"enabled":true}`],
  ["setWindowBackground", ["#18181b"], "set_window_background", `{"color":"#18181b"}`],
  ["getHotkey", [], "get_hotkey", `{}`],
  ["setHotkey", ["Alt+Q"], "set_hotkey", `{"hotkey":"Alt+Q"}`],
  ["getDesktopTools", [], "get_desktop_tools", `{}`],
  ["setDesktopTools", [true, false, true, false, true], "set_desktop_tools", `{"screen":true,"mouse":false,"keyboard":true,"diagram":false,"viewimage":true}`],
  ["getSyntaxCheck", [], "get_syntax_check", `{}`],
  ["setSyntaxCheck", [false], "set_syntax_check", `{"enabled":false}`],
  ["getElevation", [], "get_elevation", `{}`],
  ["setElevation", [true], "set_elevation", `{"enabled":true}`],
  ["toggleAutopilot", [], "toggle_autopilot", `{}`],
  ["checkUpdates", [], "check_updates", `{}`],
  ["updateDownload", [], "update_download", `{}`],
  ["updateApply", [], "update_apply", `{}`],
  ["getToolStats", [], "get_tool_stats", `{}`],
  ["getDiagnostics", [], "get_diagnostics", `{}`],
  ["contextPreview", [], "context_preview", `{"sessionId":""}`],
  ["contextMetrics", ["s1"], "context_metrics", `{"sessionId":"s1"}`],
  ["listSessions", [], "list_sessions", `{}`],
  ["getSession", [], "get_session", `{"sessionId":""}`],
  ["createSession", [], "create_session", `{"title":""}`],
  ["createSession", ["T"], "create_session", `{"title":"T"}`],
  ["setActiveSession", ["s1"], "set_active_session", `{"sessionId":"s1"}`],
  ["renameSession", ["s1", "T"], "rename_session", `{"sessionId":"s1","title":"T"}`],
  ["deleteSession", ["s1"], "delete_session", `{"sessionId":"s1"}`],
  ["deleteSessions", [["s1", "s2"]], "delete_sessions", `{"sessionIds":["s1","s2"]}`],
  ["setSessionFavorite", ["s1", true], "set_session_favorite", `{"sessionId":"s1","favorite":true}`],
  ["setSessionColor", ["s1", "red"], "set_session_color", `{"sessionId":"s1","color":"red"}`],
  ["clearSession", [], "clear_session", `{"sessionId":""}`],
  ["listMemories", [], "list_memories", `{}`],
  ["addMemory", ["m"], "add_memory", `{"content":"m"}`],
  ["deleteMemories", [["a"]], "delete_memories", `{"ids":["a"]}`],
  ["listSkills", [], "list_skills", `{}`],
  ["addSkill", ["n", "s"], "add_skill", `{"name":"n","summary":"s"}`],
  ["deleteSkills", [["a"]], "delete_skills", `{"ids":["a"]}`],
  ["listGoals", [], "list_goals", `{}`],
  ["createGoal", ["t", "d"], "create_goal", `{"title":"t","detail":"d"}`],
  ["updateGoalStatus", ["g", "achieved"], "update_goal_status", `{"id":"g","status":"achieved"}`],
  ["removeGoal", ["g"], "remove_goal", `{"id":"g"}`],
  ["listTodos", [], "list_todos", `{}`],
  ["addTodo", ["c"], "add_todo", `{"content":"c","goalId":null}`],
  ["addTodo", ["c", "g"], "add_todo", `{"content":"c","goalId":"g"}`],
  ["updateTodoStatus", ["t", "completed"], "update_todo_status", `{"id":"t","status":"completed"}`],
  ["removeTodo", ["t"], "remove_todo", `{"id":"t"}`],
  ["quitApp", [], "quit_app", `{}`],
];

describe("command API", () => {
  test.each(CASES)("%s(%j) → %s %s", async (method, params, command, json) => {
    const f = fakeTransport();
    setTransport(f.t);
    await (api as unknown as Record<string, (...p: unknown[]) => Promise<unknown>>)[method](...params);
    expect(f.calls).toHaveLength(1);
    expect(f.calls[0].command).toBe(command);
    expect(f.calls[0].json).toBe(json);
  });

  test("the cases cover every method of the table", () => {
    const covered = new Set([...CASES.map((c) => c[0]), "chatStream"]);
    expect(METHODS.map((m) => m[0]).filter((m) => !covered.has(m))).toEqual([]);
    expect(new Set(METHODS.map((m) => m[1])).size).toBe(METHODS.length);
  });

  test.each([
    ["text as it came", "端口被占用", "端口被占用"],
    ["an object in its text form", { code: 5 }, `{"code":5}`],
    ["an error's message", new Error("boom"), "boom"],
  ])("a failure reaches the caller as text: %s", async (_name, failure, text) => {
    setTransport({ ...fakeTransport().t, invoke: () => Promise.reject(failure) });
    await expect(api.listTools()).rejects.toBe(text);
  });
});

describe("chatStream", () => {
  test("subscribes before invoking, passes payloads on, and drops events after the call", async () => {
    const f = fakeTransport();
    f.hold();
    setTransport(f.t);
    const seen: unknown[] = [];
    const done = api.chatStream("s1", "hi", undefined, (p) => seen.push(p));
    await Promise.resolve();
    await Promise.resolve();
    expect(f.calls).toHaveLength(1);
    const sent = f.calls[0].args as { eventName: string };
    expect(f.calls[0].json).toBe(`{"sessionId":"s1","message":"hi","eventName":"${sent.eventName}","images":null}`);
    expect(sent.eventName).toMatch(/^chat-stream-\d+-\d+$/);
    expect(f.subscribers(sent.eventName)).toBe(1);
    f.emit(sent.eventName, { delta: "a" });
    f.emit(sent.eventName, { delta: "b" });
    f.pending[0].resolve({ ok: 1 });
    await expect(done).resolves.toEqual({ ok: 1 });
    f.emit(sent.eventName, { delta: "late" });
    expect(seen).toEqual([{ delta: "a" }, { delta: "b" }]);
    expect(f.subscribers(sent.eventName)).toBe(0);
  });

  test("two concurrent streams each see only their own events, and a failure unsubscribes", async () => {
    const f = fakeTransport();
    f.hold();
    setTransport(f.t);
    const a: unknown[] = [];
    const b: unknown[] = [];
    const first = api.chatStream("s1", "x", "", (p) => a.push(p));
    const second = api.chatStream("s2", "y", "", (p) => b.push(p), ["img"]);
    for (let i = 0; i < 4; i++) await Promise.resolve();
    const [na, nb] = f.calls.map((c) => (c.args as { eventName: string }).eventName);
    expect(na).not.toBe(nb);
    expect(f.calls[1].args.images).toEqual(["img"]);
    f.emit(na, 1);
    f.emit(nb, 2);
    f.emit(na, 3);
    f.pending[1].reject("模型出错");
    await expect(second).rejects.toBe("模型出错");
    f.emit(nb, 4);
    f.pending[0].resolve(null);
    await first;
    expect(a).toEqual([1, 3]);
    expect(b).toEqual([2]);
  });

  test("a given event name is used as it is", async () => {
    const f = fakeTransport();
    setTransport(f.t);
    await api.chatStream("s1", "x", "my-stream");
    expect((f.calls[0].args as { eventName: string }).eventName).toBe("my-stream");
  });
});

test("listen's unsubscribe stops delivery at once", async () => {
  const f = fakeTransport();
  setTransport(f.t);
  const seen: unknown[] = [];
  const stop = await listen("tools-updated", (p) => seen.push(p));
  f.emit("tools-updated", 1);
  stop();
  f.emit("tools-updated", 2);
  expect(seen).toEqual([1]);
});
