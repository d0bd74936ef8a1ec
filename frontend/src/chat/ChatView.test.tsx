import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { setTransport, type Transport } from "../api";
import ChatView from "./ChatView";

// The markdown chunk arrives when the test says so.
const chunk = vi.hoisted(() => {
  let release = () => {};
  const arrived = new Promise<void>((r) => (release = r));
  return { arrived, release: () => release() };
});
vi.mock("./formatted", async (own) => ({ ...(await own<typeof import("./formatted")>()), loadMarkdown: () => chunk.arrived }));

afterEach(() => {
  cleanup();
  setTransport(null);
});

test("two loads of the shown messages overlap: the later one is kept, the earlier one waiting for the markdown chunk is dropped", async () => {
  const older = [{ role: "user", content: "问题" }, { role: "assistant", content: "旧的回答" }];
  const newer = [{ role: "user", content: "问题" }, { role: "user", content: "[后台任务完成] sh1" }];
  const answers = [older, newer];
  const handlers = new Map<string, (d: { payload: unknown }) => void>();
  setTransport({
    invoke: async (cmd: string) => {
      if (cmd === "list_sessions") return { sessions: [{ id: "a", title: "甲" }], active: "a" };
      if (cmd === "get_session") return { messages: answers.shift() ?? newer };
      return null;
    },
    listen: async (event: string, handler: (d: { payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => {};
    },
    // Window notifications and queries: nothing to report.
    window: new Proxy({}, { get: () => async () => () => {} }),
  } as unknown as Transport);
  const view = render(<ChatView visible onStats={() => {}} overview={null} sidebarOpen={false} onToggleSidebar={() => {}} />);
  // The first load has its answer and waits for the chunk; a background job's report loads again.
  await vi.waitFor(() => expect(answers).toHaveLength(1));
  await vi.waitFor(() => expect(handlers.has("sessions-updated")).toBe(true));
  await act(async () => handlers.get("sessions-updated")!({ payload: "a" }));
  await vi.waitFor(() => expect(view.container.querySelector('[data-entry="report"]')).not.toBeNull());
  await act(async () => chunk.release());
  await act(async () => {});
  expect(view.container.textContent).not.toContain("旧的回答");
  expect(view.container.querySelector('[data-entry="report"]')).not.toBeNull();
});
