import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import { setTransport, type EventDelivery, type Transport } from "../api";
import { App, SIDEBAR_KEY } from "../App";
import { reloadLang, setLang } from "../i18n";
import { resetThemeForTests, startTheme } from "../theme/store";
import { startWindow } from "./startup";
import { resetBoxForTests } from "./updates";

// The frame on its own: the views are tested beside their own sources.
const noViews = () => null;

// Rendering the whole frame under jsdom takes seconds on a busy machine.
vi.setConfig({ testTimeout: 30000 });

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

// A backend that answers from a table and lets the test send events.
function fakeBackend(answers: Record<string, Answer> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<(d: EventDelivery) => void>>();
  const win = {
    show: vi.fn(async () => {}),
    minimize: vi.fn(async () => {}),
    toggleMaximize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    isMaximized: async () => false,
    outerPosition: async () => ({ x: 100, y: 80 }),
    outerSize: async () => ({ width: 1120, height: 740 }),
    currentMonitor: async () => null,
    primaryMonitor: async () => null,
    setPosition: vi.fn(async () => {}),
    onMoved: async () => () => {},
    onFocusChanged: async () => () => {},
    onDragDropEvent: async () => () => {},
  };
  const t: Transport = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const a = answers[command];
      const v = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      return v instanceof Promise ? v : v === undefined ? null : v;
    },
    listen: async (event, handler) => {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
    version: async () => "0.6.22",
    convertFileSrc: (p) => p,
    window: win as unknown as Transport["window"],
  };
  setTransport(t);
  return {
    calls,
    win,
    called: (command: string) => calls.filter((c) => c.command === command),
    emit: (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h({ event, id: 0, payload }))),
  };
}

beforeEach(() => {
  localStorage.clear();
  reloadLang();
  resetThemeForTests();
  startTheme();
  resetBoxForTests();
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

const railLabels = () => Array.from(document.querySelectorAll("nav [data-testid^=rail-]")).map((b) => b.getAttribute("title"));

describe("rail", () => {
  test("the views in order, in zh and after the language button in en", async () => {
    fakeBackend();
    render(<App viewFor={noViews} />);
    expect(railLabels()).toEqual(["对话", "新对话", "收起或展开对话列表", "多选", "工具", "记忆", "技能", "审计", "远程", "AI 设置", "外观主题", "切换到深色", "切换到 English", "关于 QAV"]);
    // The spoken name begins with what the button shows; the fixed text stays its tooltip.
    const lang = () => [screen.getByTestId("rail-lang").textContent, screen.getByTestId("rail-lang").getAttribute("aria-label")];
    expect(lang()).toEqual(["EN", "EN, 切换到 English"]);
    fireEvent.click(screen.getByTestId("rail-lang"));
    expect(localStorage.getItem("qav.lang.v1")).toBe("en");
    expect(lang()).toEqual(["中", "中, Switch to 中文"]);
    expect(railLabels().slice(-4)).toEqual(["Appearance", "Switch to dark", "Switch to 中文", "About QAV"]);
    setLang("zh");
  });

  test("all eight views are mounted, one shown; a switch fetches the overview again", async () => {
    const b = fakeBackend({ get_overview: { tools: 3 } });
    render(<App viewFor={noViews} />);
    const sections = () => Array.from(document.querySelectorAll<HTMLElement>("[data-frame-view]"));
    expect(sections().map((s) => [s.dataset.frameView, s.hidden])).toEqual([
      ["chat", false], ["tools", true], ["memory", true], ["skills", true], ["audit", true], ["remote", true], ["ai", true], ["theme", true],
    ]);
    await waitFor(() => expect(b.called("get_overview")).toHaveLength(1));
    fireEvent.click(screen.getByTestId("rail-tools"));
    expect(sections().filter((s) => !s.hidden).map((s) => s.dataset.frameView)).toEqual(["tools"]);
    expect(screen.getByTestId("rail-tools").getAttribute("aria-current")).toBe("page");
    // The sidebar buttons belong to the chat view only.
    expect(screen.queryByTestId("rail-sidebar")).toBeNull();
    await waitFor(() => expect(b.called("get_overview")).toHaveLength(2));
    const got: string[] = [];
    const on = () => got.push("new");
    window.addEventListener("qav-new-session", on);
    fireEvent.click(screen.getByTestId("rail-new-chat"));
    window.removeEventListener("qav-new-session", on);
    expect(got).toEqual(["new"]);
    expect(sections().filter((s) => !s.hidden).map((s) => s.dataset.frameView)).toEqual(["chat"]);
  });

  test.each([
    ["0", false],
    ["1", true],
    ["x", true],
    [null, true],
  ])("stored sidebar flag %s: open %s; the toggle stores the other value", (stored, open) => {
    if (stored !== null) localStorage.setItem(SIDEBAR_KEY, stored);
    fakeBackend();
    render(<App viewFor={noViews} />);
    expect(!!screen.queryByTestId("rail-multi")).toBe(open);
    fireEvent.click(screen.getByTestId("rail-sidebar"));
    expect(localStorage.getItem(SIDEBAR_KEY)).toBe(open ? "0" : "1");
    expect(!!screen.queryByTestId("rail-multi")).toBe(!open);
  });

  test("the light/dark button switches the theme store", () => {
    fakeBackend();
    render(<App viewFor={noViews} />);
    fireEvent.click(screen.getByTestId("rail-mode"));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(screen.getByTestId("rail-mode").getAttribute("title")).toBe("切换到浅色");
  });
});

describe("frame", () => {
  test("port notice: from the status at mount, then from events, with ':' and the port without an address", async () => {
    const b = fakeBackend({ get_remote_status: { addr: "127.0.0.1:8766", switched_from: 8765, enabled: true } });
    render(<App viewFor={noViews} />);
    expect(await screen.findByTestId("port-notice")).toHaveProperty("textContent", "端口冲突，已自动切换到 127.0.0.1:8766✕");
    b.emit("remote-port-switched", { from: 8766, to: 8767 });
    expect(screen.getByTestId("port-notice").querySelector(".font-mono")!.textContent).toBe(":8767");
    b.emit("remote-port-switched", { from: 8767, to: 8768, addr: "0.0.0.0:8768" });
    expect(screen.getByTestId("port-notice").querySelector(".font-mono")!.textContent).toBe("0.0.0.0:8768");
    b.emit("remote-port-switched", { to: 1 });
    expect(screen.getByTestId("port-notice").querySelector(".font-mono")!.textContent).toBe("0.0.0.0:8768");
    fireEvent.click(within(screen.getByTestId("port-notice")).getByTitle("关闭"));
    expect(screen.queryByTestId("port-notice")).toBeNull();
  });

  test("Ctrl/Cmd+Q quits; the context menu is kept only where text is edited", async () => {
    const b = fakeBackend();
    render(
      <>
        <App viewFor={noViews} />
        <input data-testid="field" />
        <div data-testid="editable" contentEditable suppressContentEditableWarning>
          <span data-testid="inside">x</span>
        </div>
      </>,
    );
    for (const key of ["q", "Q"]) {
      expect(fireEvent.keyDown(window, { key, ctrlKey: true })).toBe(false);
      expect(fireEvent.keyDown(window, { key, metaKey: true })).toBe(false);
    }
    expect(fireEvent.keyDown(window, { key: "q" })).toBe(true);
    expect(b.called("quit_app")).toHaveLength(4);
    expect(fireEvent.contextMenu(screen.getByTestId("rail"))).toBe(false);
    expect(fireEvent.contextMenu(screen.getByTestId("field"))).toBe(true);
    // jsdom has no editing: the element says it is editable.
    Object.defineProperty(screen.getByTestId("inside"), "isContentEditable", { value: true });
    expect(fireEvent.contextMenu(screen.getByTestId("inside"))).toBe(true);
  });

  test("title bar: the dash figures, memory and the window buttons", async () => {
    const b = fakeBackend({ mem_usage: 157286400 });
    render(<App viewFor={noViews} />);
    expect(screen.getByTestId("dash-tokens").textContent).toBe("0 / 128K tok");
    act(() => {
      window.dispatchEvent(new CustomEvent("qav-dash", { detail: { sessions: 4, tokens: 1536, limitK: 64, running: true, cacheHitRate: 0.423, cacheKnown: true, showCache: true } }));
    });
    expect(screen.getByTestId("dash-tokens").textContent).toBe("1.5K / 64K tok");
    expect(screen.getByTestId("dash-sessions").textContent).toBe("4 个对话");
    expect(screen.getByTestId("dash-cache").textContent).toBe("缓存命中 42%");
    expect(screen.getByTestId("status-dot").className).toContain("animate-pulse");
    act(() => {
      window.dispatchEvent(new CustomEvent("qav-dash", { detail: { sessions: 1, tokens: 10, limitK: 128, showCache: true, cacheKnown: false } }));
    });
    expect(screen.getByTestId("dash-cache").textContent).toBe("缓存命中未知（端点未返回缓存统计）");
    expect(await screen.findByTestId("dash-mem")).toHaveProperty("textContent", "150 MB");
    expect(await screen.findByTestId("title-version")).toHaveProperty("textContent", "v0.6.22");
    fireEvent.click(screen.getByLabelText("最小化"));
    fireEvent.click(screen.getByLabelText("最大化"));
    fireEvent.doubleClick(screen.getByTestId("title-bar"));
    expect(b.win.minimize).toHaveBeenCalledTimes(1);
    expect(b.win.toggleMaximize).toHaveBeenCalledTimes(2);
  });

  test("about dialog of a build that names no addresses: no companion, group or repository row", async () => {
    const b = fakeBackend({ qr_svg_url: "<svg/>" });
    render(<App viewFor={noViews} />);
    fireEvent.click(screen.getByTestId("rail-about"));
    const about = await screen.findByTestId("about");
    expect(screen.queryByTestId("about-companion")).toBeNull();
    // The last row holds the OK button alone.
    expect(Array.from(within(about).getByText("好的").parentElement!.children).map((e) => e.textContent)).toEqual(["好的"]);
    expect(b.called("qr_svg_url")).toHaveLength(0);
  });

  test("start-up calls: ui_mounted once, the remote status", async () => {
    const b = fakeBackend();
    render(<App viewFor={noViews} />);
    await waitFor(() => expect(b.called("get_remote_status")).toHaveLength(1));
    expect(b.called("ui_mounted").length).toBeLessThanOrEqual(1);
  });
});

describe("update notices", () => {
  test("the box: check, progress without a total, then apply offered", async () => {
    const b = fakeBackend({
      check_updates: { current: "0.6.22", latest: "9.9.9", has_update: true, notes: "修复", url: "https://r/9.9.9", downloaded: false },
      update_download: () => new Promise(() => {}),
    });
    render(<App viewFor={noViews} />);
    fireEvent.click(screen.getByTestId("rail-about"));
    expect(screen.getByText("点击右上按钮检查是否有新版本")).toBeTruthy();
    fireEvent.click(screen.getByText("检查更新"));
    expect(await screen.findByText("v9.9.9")).toBeTruthy();
    expect(screen.getByText("修复")).toBeTruthy();
    fireEvent.click(screen.getByText("下载更新"));
    expect(screen.getByTestId("update-rate").textContent).toBe("0 B/s");
    b.emit("update-progress", { state: "downloading", downloaded: 1536, total: 0, speed: 2048 });
    expect(screen.getByTestId("update-rate").textContent).toBe("2.0 KB/s");
    expect(screen.getByTestId("update-bar").className).toContain("animate-pulse");
    expect(screen.getByTestId("update-bar").style.width).toBe("100%");
    expect(screen.getByTestId("update-sizes").textContent).toBe("1.5 KB");
    b.emit("update-progress", { state: "downloading", downloaded: 512, total: 2048, speed: 1048576 });
    expect(screen.getByTestId("update-rate").textContent).toBe("25% · 1.0 MB/s");
    expect(screen.getByTestId("update-sizes").textContent).toBe("512 B / 2.0 KB");
    // The check button waits while the download runs.
    expect((screen.getByText("检查更新").closest("button") as HTMLButtonElement).disabled).toBe(true);
    b.emit("update-state", { state: "downloaded", version: "9.9.9" });
    expect(screen.queryByTestId("update-progress")).toBeNull();
    expect(screen.getByText("重启更新")).toBeTruthy();
    // The title bar took the same event as its badge.
    expect(screen.getByTestId("update-badge").textContent).toBe("重启更新 v9.9.9");
    expect(screen.getByTestId("update-badge").getAttribute("title")).toBe("可更新到 v9.9.9");
  });

  test("a failed check or download shows its text; the result stays", async () => {
    let fail = false;
    fakeBackend({
      check_updates: () => (fail ? Promise.reject("暂时无法获取最新版本信息") : { latest: "9.9.9", has_update: true, notes: "", url: "", downloaded: false }),
      update_download: () => Promise.reject("更新包签名无效"),
    });
    render(<App viewFor={noViews} />);
    fireEvent.click(screen.getByTestId("rail-about"));
    fireEvent.click(screen.getByText("检查更新"));
    fireEvent.click(await screen.findByText("下载更新"));
    expect(await screen.findByTestId("update-error")).toHaveProperty("textContent", "更新包签名无效");
    expect(screen.queryByTestId("update-progress")).toBeNull();
    // No address: no release-page link.
    expect(screen.queryByText("打开发布页")).toBeNull();
    fail = true;
    fireEvent.click(screen.getByText("检查更新"));
    expect(await screen.findByText("暂时无法获取最新版本信息")).toBeTruthy();
    expect(screen.getByText("v9.9.9")).toBeTruthy();
    // Closed and opened again, the box keeps what it showed.
    fireEvent.click(screen.getByText("好的"));
    fireEvent.click(screen.getByTestId("rail-about"));
    expect(screen.getByText("暂时无法获取最新版本信息")).toBeTruthy();
  });

  test("a failed apply from the badge opens the about dialog with its text", async () => {
    const b = fakeBackend({ update_apply: () => Promise.reject("更新包文件缺失") });
    render(<App viewFor={noViews} />);
    b.emit("update-state", { state: "downloaded", version: "9.9.9", notes: "n" });
    expect(screen.queryByTestId("about")).toBeNull();
    fireEvent.click(screen.getByTestId("update-badge"));
    expect(await screen.findByTestId("about")).toBeTruthy();
    expect(screen.getByTestId("update-error").textContent).toBe("更新包文件缺失");
  });

  test("a badge not yet downloaded opens the release page", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 0, 1), shouldAdvanceTime: true });
    const b = fakeBackend({ check_updates: { latest: "9.9.9", has_update: true, notes: "", url: "https://r/9", downloaded: false } });
    render(<App viewFor={noViews} />);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByTestId("update-badge").textContent).toBe("新版本可用 v9.9.9");
    fireEvent.click(screen.getByTestId("update-badge"));
    expect(b.called("open_external").map((c) => c.args)).toEqual([{ url: "https://r/9" }]);
    expect(localStorage.getItem("qav-last-update-check")).toBe(String(Date.UTC(2026, 0, 1) + 3000));
  });
});

describe("start-up", () => {
  test.each([
    ["not headless: two shows, the second 3 s later", false, 2],
    ["headless: the window is left alone", true, 0],
    ["no answer: the window is left alone", "fails", 0],
  ])("%s", async (_name, headless, shows) => {
    vi.useFakeTimers();
    const b = fakeBackend({ is_headless: () => (headless === "fails" ? Promise.reject("x") : headless) });
    b.win.show.mockImplementation(() => Promise.reject("not allowed"));
    await startWindow();
    await vi.advanceTimersByTimeAsync(100);
    expect(b.win.show.mock.calls.length).toBe(shows ? 1 : 0);
    await vi.advanceTimersByTimeAsync(3000);
    expect(b.win.show.mock.calls.length).toBe(shows);
  });
});
