// Answers of the tools view's commands for its gallery pages, served by an in-page transport
// (no backend): the screenshot's fixtures and the benchmark's 1,000 tools.
import { setTransport, type EventDelivery, type Transport, type WindowOps } from "../api";

type Answers = Record<string, unknown>;

export interface FakeBackend {
  answers: Answers;
  emit(event: string): void;
}

// Puts an in-page backend in place of the real one; commands without an answer fail.
export function installFakeBackend(answers: Answers): FakeBackend {
  const handlers = new Map<string, Set<(d: EventDelivery) => void>>();
  let id = 0;
  const transport: Transport = {
    invoke: async (command) => {
      if (!(command in answers)) throw `no answer for ${command}`;
      return structuredClone(answers[command]);
    },
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => void handlers.get(event)?.delete(handler);
    },
    version: async () => "0.0.0",
    convertFileSrc: (path) => path,
    window: {} as WindowOps,
  };
  setTransport(transport);
  return {
    answers,
    emit: (event) => handlers.get(event)?.forEach((h) => h({ event, id: ++id, payload: {} })),
  };
}

export function screenshotAnswers(): Answers {
  return {
    list_tools: {
      tools: [
        { id: "builtin.shell", name: "shell", description: "在本机执行 shell 命令", kind: { kind: "builtin" }, created_by: "system", enabled: true, gate_enabled: true },
        { id: "builtin.view_image", name: "view_image", description: "查看一张图片", kind: { kind: "builtin" }, created_by: "system", enabled: true, gate_enabled: false },
        { id: "tool-a1", name: "weather", description: "查询天气", kind: { kind: "remote", url: "http://127.0.0.1:9/w" }, created_by: "agent:3f2a", enabled: true, gate_enabled: true },
        { id: "tool-a2", name: "slugify", description: "", kind: { kind: "script" }, created_by: "local-user", enabled: false, gate_enabled: true },
        { id: "tool-a3", name: "echo", description: "回显参数", kind: { kind: "interpreter", runtime: "node" }, created_by: "local-user", enabled: true, gate_enabled: true },
        { id: "tool-a4", name: "add", description: "Adds two numbers", kind: { kind: "mcp", server_id: "mcp-1" }, created_by: "mcp-client", enabled: true, gate_enabled: true },
      ],
    },
    list_runtimes: {
      runtimes: [
        { id: "node", name: "Node.js", lang: "js", mode: "interpret", manual: false, version: "v20.20.2", path: "/usr/bin/node", enabled: true },
        { id: "python3", name: "Python", lang: "py", mode: "interpret", manual: false, version: "3.11.2", path: "/usr/bin/python3", enabled: true },
        { id: "gcc", name: "GCC", lang: "c", mode: "compile", manual: false, version: "12.2.0", path: "/usr/bin/gcc", enabled: false },
        { id: "mytool", name: "mytool", lang: "exe", mode: "exec", manual: true, version: "", path: "/opt/mytool/bin/run", enabled: true },
      ],
    },
    mcp_list: {
      servers: [
        { id: "mcp-1", name: "demo", url: "http://127.0.0.1:8042", enabled: true },
        { id: "mcp-2", name: "files", url: "http://127.0.0.1:8043/mcp", enabled: false },
      ],
    },
    get_tool_stats: [
      { id: "builtin.shell", recent_n: 20, recent_rate: 0.85, avg_ms: 120, fail: 3, last_err: "exit 1" },
      { id: "tool-a1", recent_n: 10, recent_rate: 0.5, avg_ms: 300, fail: 5, last_err: "" },
      { id: "tool-a3", recent_n: 4, recent_rate: 0.25, avg_ms: 40, fail: 3, last_err: "timeout" },
    ],
    list_plugins: {
      dir: "/home/user/.local/share/qav/toolhomes/plugins",
      plugins: [
        { id: "backup", name: "备份助手", version: "1.0", description: "每天备份工作目录", enabled: true, tools: ["a", "b"], prompts: 0, skills: 1, memories: 0, jobs: [{ name: "backup", schedule: "daily 09:00" }] },
        { id: "notes", name: "notes", version: "", description: "", enabled: false, tools: [], prompts: 2, skills: 0, memories: 1, jobs: [] },
      ],
    },
  };
}

// The benchmark's answers: `n` tools of mixed kinds, each with statistics.
export function benchAnswers(n: number): Answers {
  const kinds = [{ kind: "builtin" }, { kind: "remote" }, { kind: "script" }, { kind: "interpreter", runtime: "node" }, { kind: "mcp", server_id: "m" }];
  const tools = Array.from({ length: n }, (_, i) => ({
    id: `tool-${i}`,
    name: `tool_${i}`,
    description: i % 7 === 0 ? "" : `第 ${i} 个工具：读取参数并返回结果`,
    kind: kinds[i % kinds.length],
    created_by: i % 3 === 0 ? "system" : "local-user",
    enabled: i % 11 !== 0,
    gate_enabled: i % 97 !== 0,
  }));
  const stats = tools.map((t, i) => ({ id: t.id, name: t.name, recent_n: 20, recent_rate: (i % 21) / 20, avg_ms: 10 + i, fail: i % 5, last_err: i % 4 ? "" : "boom", total: 40, ok: 35 }));
  return {
    list_tools: { tools },
    list_runtimes: { runtimes: [{ id: "node", name: "Node.js", lang: "js", mode: "interpret", version: "v20", path: "/usr/bin/node", enabled: true }] },
    mcp_list: { servers: [] },
    get_tool_stats: stats,
    list_plugins: { dir: "/p", plugins: [] },
  };
}

export const emptyAnswers = (): Answers => ({
  list_tools: { tools: [] },
  list_runtimes: { runtimes: [] },
  mcp_list: { servers: [] },
  get_tool_stats: [],
  list_plugins: { dir: "", plugins: [] },
});
