import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { setTransport } from "../api/bridge";
import { ChatContext } from "./context";
import { backend, chat } from "./sideTestKit";
import { ContextMeter } from "./ContextMeter";
import type { DashDetail } from "./ContextMeter";

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTransport(null);
});

const msgs = [{ role: "user", content: "你好" }];

test("the model's limit shows as 195K without the edit button; a late answer for another session is dropped", async () => {
  const resolvers: Record<string, (v: unknown) => void> = {};
  backend((cmd, args) => (cmd === "context_metrics" ? new Promise((r) => (resolvers[String(args.sessionId)] = r)) : null));
  const dash: DashDetail[] = [];
  const onDash = (e: Event) => dash.push((e as CustomEvent<DashDetail>).detail);
  window.addEventListener("qav-dash", onDash);
  const view = render(
    <ChatContext.Provider value={chat({ currentId: "a", messages: msgs, sessions: [{ id: "a", title: "" }] })}>
      <ContextMeter />
    </ChatContext.Provider>,
  );
  await act(async () => vi.advanceTimersByTime(130));
  view.rerender(
    <ChatContext.Provider value={chat({ currentId: "b", messages: msgs, sessions: [{ id: "a", title: "" }] })}>
      <ContextMeter />
    </ChatContext.Provider>,
  );
  await act(async () => vi.advanceTimersByTime(130));
  await act(async () => resolvers.a({ est_tokens: 90000, max_context: 100000 }));
  expect(screen.getByTestId("context-meter").textContent).toContain("128K");
  await act(async () => resolvers.b({ est_tokens: 2048, max_context: 200000 }));
  const meter = screen.getByTestId("context-meter");
  expect(meter.textContent).toBe("上下文 约 2.0K / 195K tokens");
  expect(screen.queryByTestId("limit-button")).toBeNull();
  // The title bar gets the limit in force, as the meter shows it.
  expect(dash.at(-1)).toEqual({ sessions: 1, tokens: 2048, limitK: 195, running: false, cacheHitRate: null, cacheKnown: false, showCache: false });
  window.removeEventListener("qav-dash", onDash);
});

test("the limit: typed 4 is stored, 0 changes nothing; cache and speed in the line", async () => {
  backend(() => ({ est_tokens: 0 }));
  render(
    <ChatContext.Provider
      value={chat({
        currentId: "a",
        messages: msgs,
        usage: { prompt_tokens: 10, cache_known: true, hit_rate: 0.456 },
        speed: { restart() {}, add() {}, drop() {}, get: () => 12.6 },
      })}>
      <ContextMeter />
    </ChatContext.Provider>,
  );
  await act(async () => vi.advanceTimersByTime(130));
  expect(screen.getByTestId("context-meter").textContent).toBe("上下文 约 9 / 128K tokens · 缓存命中 46% · 13 tok/s");
  expect(screen.getByTestId("context-meter").dataset.color).toBe("amber");
  for (const [typed, stored] of [["0", null], ["4", "4"]]) {
    fireEvent.click(screen.getByTestId("limit-button"));
    const field = screen.getByLabelText("点击修改上下文阈值（4K-2000K）");
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(localStorage.getItem("qav.ctxLimitK")).toBe(stored);
  }
  expect(screen.getByTestId("limit-button").textContent).toBe("4K");
});

test("the limit field: an input method's Escape or Enter is its own, a plain Escape leaves the limit as it was", async () => {
  backend(() => ({ est_tokens: 0 }));
  render(
    <ChatContext.Provider value={chat({ currentId: "a", messages: msgs })}>
      <ContextMeter />
    </ChatContext.Provider>,
  );
  await act(async () => vi.advanceTimersByTime(130));
  fireEvent.click(screen.getByTestId("limit-button"));
  const field = screen.getByLabelText("点击修改上下文阈值（4K-2000K）");
  fireEvent.change(field, { target: { value: "64" } });
  for (const key of ["Escape", "Enter"]) {
    fireEvent.keyDown(field, { key, isComposing: true });
    fireEvent.keyDown(field, { key, keyCode: 229 });
  }
  expect(screen.getByLabelText("点击修改上下文阈值（4K-2000K）")).toBe(field);
  expect(localStorage.getItem("qav.ctxLimitK")).toBeNull();
  fireEvent.keyDown(field, { key: "Escape" });
  expect(screen.queryByLabelText("点击修改上下文阈值（4K-2000K）")).toBeNull();
  expect(localStorage.getItem("qav.ctxLimitK")).toBeNull();
});
