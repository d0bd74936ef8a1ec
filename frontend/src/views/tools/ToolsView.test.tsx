import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import { setTransport, type Transport } from "../../api";
import { setLang } from "../../i18n";
import ToolsView from "./ToolsView";

// A loaded machine draws the whole view slowly; the waits are for answers, not for speed.
vi.setConfig({ testTimeout: 30000 });

type Handler = (args: Record<string, unknown>) => unknown;

// A backend of answers by command; every call is logged, and events can be sent to the page.
function fakeBackend(answers: Record<string, Handler | unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(d: { event: string; id: number; payload: unknown }) => void>>();
  const transport = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (a === undefined) throw `no answer for ${cmd}`;
      return typeof a === "function" ? (a as Handler)(args) : structuredClone(a);
    },
    listen: async (event: string, handler: (d: { event: string; id: number; payload: unknown }) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    version: async () => "0",
    convertFileSrc: (p: string) => p,
    window: {},
  } as unknown as Transport;
  setTransport(transport);
  return {
    calls,
    answers,
    count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length,
    emit: (event: string) => listeners.get(event)?.forEach((h) => h({ event, id: 1, payload: {} })),
  };
}

const baseAnswers = () => ({
  list_tools: {
    tools: [
      { id: "builtin.shell", name: "shell", description: "", kind: { kind: "builtin" }, created_by: "system", enabled: true, gate_enabled: true },
      { id: "builtin.view_image", name: "view_image", description: "看图", kind: { kind: "builtin" }, created_by: "system", enabled: true, gate_enabled: false },
      { id: "tool-1", name: "echo", description: "回显", kind: { kind: "interpreter", runtime: "node" }, created_by: "local-user", enabled: false, gate_enabled: true },
    ],
  },
  list_runtimes: {
    runtimes: [
      { id: "node", name: "Node", lang: "js", mode: "interpret", version: "v20", path: "/usr/bin/node", enabled: true },
      { id: "py", name: "Python", lang: "py", mode: "interpret", version: "3.11", path: "/usr/bin/python3", enabled: true },
      { id: "php", name: "PHP", lang: "php", mode: "interpret", version: "8", path: "/usr/bin/php", enabled: true },
      { id: "bin", name: "Bin", lang: "exe", mode: "exec", version: "", path: "/x", manual: true, enabled: false },
    ],
  },
  mcp_list: { servers: [] },
  get_tool_stats: [{ id: "tool-1", recent_n: 20, recent_rate: 0.85, avg_ms: 3, fail: 3, last_err: "" }],
  list_plugins: { dir: "/data/toolhomes/plugins", plugins: [] },
  get_desktop_tools: { screen: true, mouse: false, keyboard: true, diagram: false },
  set_desktop_tools: { ok: true },
  set_tool_enabled: { ok: true },
  run_script: { echo: { a: 1 } },
  register_script_tool: { tool: {} },
});

const code = () => screen.getByLabelText("code") as HTMLTextAreaElement;

beforeEach(() => setLang("zh"));
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

describe("reload", () => {
  test("fills every card, selects the first runtime, and keeps the lists when a list command fails", async () => {
    const be = fakeBackend(baseAnswers());
    render(<ToolsView onStats={() => {}} />);
    await screen.findByText("成功 85% (20)");
    expect(screen.getByText("/data/toolhomes/plugins")).toBeTruthy();
    expect((screen.getByLabelText("runtime") as HTMLSelectElement).value).toBe("node");
    expect(screen.getAllByText("（无描述）")).toHaveLength(1);

    // Statistics failing hides the chips; list_tools failing changes nothing at all.
    be.answers.get_tool_stats = () => {
      throw "stats down";
    };
    be.answers.list_tools = { tools: [] };
    await act(async () => be.emit("tools-updated"));
    await waitFor(() => expect(screen.getByText("暂无工具")).toBeTruthy());

    be.answers.list_tools = () => {
      throw "down";
    };
    be.answers.list_runtimes = { runtimes: [] };
    const pluginCalls = be.count("list_plugins");
    await act(async () => be.emit("runtimes-updated"));
    expect(screen.getByText("Node（js）")).toBeTruthy();
    expect(be.count("list_plugins")).toBe(pluginCalls);
  });

  test("a later event does not change the chosen runtime", async () => {
    const be = fakeBackend(baseAnswers());
    render(<ToolsView />);
    await screen.findByText("Python（py）");
    fireEvent.change(screen.getByLabelText("runtime"), { target: { value: "py" } });
    await act(async () => be.emit("tools-updated"));
    expect((screen.getByLabelText("runtime") as HTMLSelectElement).value).toBe("py");
  });
});

describe("registered tools", () => {
  test("a gated desktop tool turns on only its own switch; others switch their enabled flag", async () => {
    const be = fakeBackend(baseAnswers());
    const onStats = vi.fn();
    render(<ToolsView onStats={onStats} />);
    const row = (await screen.findByText("view_image")).closest("[data-tool]") as HTMLElement;
    expect(within(row).getByText("设置页已关闭")).toBeTruthy();
    expect(row.className).toContain("opacity-45");
    const sw = within(row).getByRole("switch");
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(sw.getAttribute("title")).toContain("本机操控");
    fireEvent.click(sw);
    await waitFor(() => expect(be.count("set_desktop_tools")).toBe(1));
    expect(be.calls.find((c) => c.cmd === "set_desktop_tools")!.args).toEqual({ screen: true, mouse: false, keyboard: true, diagram: false, viewimage: true });
    expect(be.count("set_tool_enabled")).toBe(0);

    const echo = screen.getByText("echo").closest("[data-tool]") as HTMLElement;
    fireEvent.click(within(echo).getByRole("switch"));
    await waitFor(() => expect(onStats).toHaveBeenCalled());
    expect(be.calls.find((c) => c.cmd === "set_tool_enabled")!.args).toEqual({ id: "tool-1", enabled: true });
    // Built-in tools have no delete button.
    expect(within(row).queryByTitle("删除")).toBeNull();
    expect(within(echo).getByTitle("删除")).toBeTruthy();
  });
});

describe("script card", () => {
  test("choosing a runtime loads its template: py; php falls back to js; exe empties", async () => {
    fakeBackend(baseAnswers());
    render(<ToolsView />);
    await screen.findByText("Python（py）");
    const select = screen.getByLabelText("runtime");
    fireEvent.change(code(), { target: { value: "typed" } });
    fireEvent.change(select, { target: { value: "py" } });
    expect(code().value.startsWith("# 从 stdin")).toBe(true);
    fireEvent.change(select, { target: { value: "php" } });
    expect(code().value.startsWith("// 从 stdin")).toBe(true);
    fireEvent.change(select, { target: { value: "bin" } });
    expect(code().value).toBe("");
  });

  test("bad parameters fail without a call; empty ones send {}; save checks the name first", async () => {
    const be = fakeBackend(baseAnswers());
    const onStats = vi.fn();
    render(<ToolsView onStats={onStats} />);
    await screen.findByText("Node（js）");
    const params = screen.getByLabelText("测试参数（JSON）");
    fireEvent.change(params, { target: { value: "{ a: 1 }" } });
    fireEvent.click(screen.getByText("测试运行"));
    await screen.findByText('"Error: 测试参数不是合法 JSON"');
    expect(be.count("run_script")).toBe(0);

    fireEvent.change(params, { target: { value: "" } });
    fireEvent.click(screen.getByText("测试运行"));
    await waitFor(() => expect(be.count("run_script")).toBe(1));
    expect(be.calls.find((c) => c.cmd === "run_script")!.args.params).toEqual({});
    await screen.findByText("成功", { selector: ".chip" });

    fireEvent.change(screen.getByPlaceholderText("工具名称（唯一）"), { target: { value: "   " } });
    fireEvent.click(screen.getByText("保存为工具"));
    expect(await screen.findByText("请填写工具名称")).toBeTruthy();
    expect(be.count("register_script_tool")).toBe(0);

    be.answers.register_script_tool = () => {
      throw "Tool `x` already exists";
    };
    fireEvent.change(screen.getByPlaceholderText("工具名称（唯一）"), { target: { value: "x" } });
    fireEvent.click(screen.getByText("保存为工具"));
    expect(await screen.findByText("Tool `x` already exists")).toBeTruthy();
  });

  test("with no runtime the buttons are disabled and the card says so", async () => {
    fakeBackend({ ...baseAnswers(), list_runtimes: { runtimes: [] } });
    render(<ToolsView />);
    await screen.findByText("未探测到解释器，点击「刷新探测」或手动添加");
    expect((screen.getByText("测试运行").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText("保存为工具").closest("button") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("mcp card", () => {
  test("scan reads the fields like parseInt; connect imports and reports; failures go to the status line", async () => {
    const be = fakeBackend({
      ...baseAnswers(),
      mcp_discover: { scanned: 101, servers: [{ url: "http://127.0.0.1:8042", name: "demo", version: "" }] },
      mcp_connect: { id: "m1", server: { name: "demo" } },
      mcp_import: { imported: 3, skipped: 1, total: 4 },
    });
    const onStats = vi.fn();
    render(<ToolsView onStats={onStats} />);
    await screen.findByText("尚未接入 MCP 服务器");
    fireEvent.change(screen.getByLabelText("Host"), { target: { value: "  " } });
    fireEvent.change(screen.getByLabelText("起始端口"), { target: { value: "9000x" } });
    fireEvent.change(screen.getByLabelText("结束端口"), { target: { value: "0" } });
    fireEvent.click(screen.getByText("扫描"));
    const found = await screen.findByText("http://127.0.0.1:8042");
    expect(be.calls.find((c) => c.cmd === "mcp_discover")!.args).toEqual({ host: "127.0.0.1", start: 9000, end: 8100 });
    expect(within(found.closest("[data-found]") as HTMLElement).getByText("MCP")).toBeTruthy();

    fireEvent.click(screen.getByText("接入"));
    await screen.findByText("demo: 已导入 3 · 跳过 1");
    expect(screen.queryByText("http://127.0.0.1:8042")).toBeNull();
    expect(onStats).toHaveBeenCalled();

    be.answers.mcp_connect = () => {
      throw "连接失败";
    };
    const url = screen.getByLabelText(/或直接填 MCP 端点 URL/);
    fireEvent.change(url, { target: { value: "  http://x/mcp " } });
    fireEvent.keyDown(url, { key: "Enter" });
    await screen.findByText("连接失败");
    expect(be.calls.filter((c) => c.cmd === "mcp_connect").at(-1)!.args).toEqual({ url: "http://x/mcp" });
    expect((url as HTMLInputElement).value).toBe("  http://x/mcp ");
  });
});

describe("plug-in card", () => {
  test("chips per contribution and job; switching off fades it at once", async () => {
    const be = fakeBackend({
      ...baseAnswers(),
      list_plugins: {
        dir: "/d",
        plugins: [
          { id: "p1", name: "备份", version: "", description: "", enabled: true, tools: ["a", "b"], prompts: 0, skills: 1, memories: 0, jobs: [{ name: "backup", schedule: "daily 09:00" }] },
        ],
      },
      toggle_plugin: { ok: true },
    });
    setLang("en");
    render(<ToolsView />);
    const row = (await screen.findByText("备份")).closest("[data-plugin]") as HTMLElement;
    expect([...row.querySelectorAll(".chip")].map((c) => c.textContent)).toEqual(["2 工具", "1 技能", "backup · daily 09:00"]);
    expect(screen.getByText("本地插件")).toBeTruthy();
    fireEvent.click(within(row).getByRole("switch", { name: "备份" }));
    await waitFor(() => expect(row.className).toContain("opacity-45"));
    expect(be.calls.find((c) => c.cmd === "toggle_plugin")!.args).toEqual({ id: "p1", enabled: false });
    expect(within(row).getByRole("switch").getAttribute("title")).toBe("启用插件");
  });
});
