import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { setTransport } from "../api/bridge";
import type { EventDelivery, Transport } from "../api/transport";
import { ApprovalCards, DelegateButton } from "./Agents";
import { ChatContext, type ChatContextValue } from "./context";
import { ShellJobsButton } from "./ShellJobs";

// A backend that answers from `answers` (a function may fail) and records every call.
function fakeBackend(answers: Record<string, unknown>) {
  const handlers = new Map<string, Set<(d: EventDelivery) => void>>();
  const calls: [string, Record<string, unknown>][] = [];
  const t = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      return typeof a === "function" ? a(args) : a;
    },
    listen: async (event: string, h: (d: EventDelivery) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(h);
      return () => handlers.get(event)!.delete(h);
    },
    window: { onFocusChanged: async () => () => {} },
  } as unknown as Transport;
  setTransport(t);
  return {
    calls,
    emit: (event: string, payload: unknown) =>
      act(() => handlers.get(event)?.forEach((h) => h({ event, id: 1, payload }))),
  };
}

const flush = () => act(async () => {});

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTransport(null);
});

test("an approval the backend no longer waits for says 已过期 and goes", async () => {
  const be = fakeBackend({});
  render(<ApprovalCards />);
  await flush();
  be.emit("tool-approval", { id: "a1", tool: "shell", params: { command: "ls" } });
  expect(screen.getByText(/"command": "ls"/)).toBeTruthy();
  await act(async () => vi.advanceTimersByTime(119_000));
  expect(screen.queryByText("已过期")).toBeNull();
  await act(async () => vi.advanceTimersByTime(2_000));
  expect(screen.getByText("已过期")).toBeTruthy();
  expect(screen.queryByText("允许")).toBeNull();
  await act(async () => vi.advanceTimersByTime(4_000));
  expect(screen.queryByTestId("approval-card")).toBeNull();
  expect(be.calls.filter(([c]) => c === "tool_approve")).toEqual([]);
});

test("switching delegation on keeps the stored settings and sends no word list", async () => {
  const stored = { auto_drive: false, tool_approval: "auto", moderation_enabled: false, auto_delegate: false, compat_mode: true, subagent_max: 5, blocked_words: ["x"] };
  const be = fakeBackend({ get_behavior_settings: stored, list_goals: { goals: [] }, list_todos: { todos: [] } });
  const chat = { currentId: "s", visible: true } as unknown as ChatContextValue;
  render(
    <ChatContext.Provider value={chat}>
      <DelegateButton />
    </ChatContext.Provider>,
  );
  fireEvent.click(screen.getByTitle("委派子代理"));
  await flush();
  fireEvent.click(screen.getByTestId("delegate-switch"));
  await flush();
  const set = be.calls.find(([c]) => c === "set_behavior_settings")![1];
  expect(set).toEqual({ autoDrive: false, toolApproval: "auto", moderationEnabled: false, autoDelegate: true, compatMode: true, subagentMax: 5 });
  expect(screen.getByTestId("delegate-switch").getAttribute("aria-checked")).toBe("true");
});

test("a job started before the window shows its true age; a failed stop gives the button back", async () => {
  const be = fakeBackend({
    list_running_shells: [{ job_id: "sh1", command: "sleep 99", elapsed_ms: 125_000 }],
    cancel_shell: () => Promise.reject("后台命令 sh1 不存在或已结束"),
  });
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  render(<ShellJobsButton />);
  await flush();
  expect(screen.getByTestId("jobs-badge").textContent).toBe("1");
  fireEvent.click(screen.getByTestId("jobs-button"));
  expect(screen.getByTestId("job-elapsed").textContent).toBe("2m5s");
  fireEvent.click(screen.getByTestId("job-stop"));
  expect(screen.getByTestId("job-stop").textContent).toBe("…");
  await flush();
  expect(screen.getByTestId("job-stop").textContent).toBe("停止");
  expect(error).toHaveBeenCalledWith("cancel shell failed:", "后台命令 sh1 不存在或已结束");
  be.emit("shell-job", { phase: "done", job_id: "sh1" });
  expect(screen.queryByTestId("jobs-badge")).toBeNull();
  expect(screen.getByText("（暂无后台任务）")).toBeTruthy();
  error.mockRestore();
});
