import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { setTransport } from "../../api";
import { fakeBackend } from "../memory/fakeBackend";
import AuditView, { DIAG_EVERY_MS, LIST_EVERY_MS } from "./AuditView";
import type { AuditEntry } from "./format";

const props = { visible: true, onStats: () => {}, overview: null, sidebarOpen: true, onToggleSidebar: () => {} };
const entry = (id: string, actor: string, action: string, target: string, ok = true): AuditEntry => ({
  id,
  ts: `2026-01-01 10:0${id}`,
  actor,
  action,
  target,
  detail: { n: Number(id) },
  ok,
});

const dialog = () => document.querySelector<HTMLElement>("[role=dialog]");

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

test("rows, filter, dialog kept across a deletion, delete without opening, diagnostics only while open", async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  let log = [entry("1", "agent", "tool.invoke", "shell"), entry("2", "local-app", "app.start", "QAV", false)];
  const b = fakeBackend({
    list_audit: () => ({ entries: log }),
    delete_audit_entry: (a) => {
      log = [entry("9", "local-user", "audit.delete", a.id as string), ...log.filter((e) => e.id !== a.id)];
      return { deleted: true };
    },
    get_diagnostics: () => ({ version: "1.2.3", platform: "linux x86_64", crashes: [{ time: "t", thread: "main", msg: "boom", loc: "" }] }),
  });
  render(<AuditView {...props} />);
  await screen.findByText("tool.invoke");
  // The header's summary comes from the load at mount, while the card is closed.
  await screen.findByText("1.2.3 · linux x86_64");
  expect(screen.getByText("1 次崩溃")).toBeTruthy();
  expect(screen.queryByTestId("diag-body")).toBeNull();

  fireEvent.change(screen.getByPlaceholderText("过滤：actor / action / target"), { target: { value: "TOOL" } });
  expect(screen.queryByText("app.start")).toBeNull();
  fireEvent.change(screen.getByPlaceholderText("过滤：actor / action / target"), { target: { value: "nothing" } });
  expect(screen.getByText("暂无审计记录")).toBeTruthy();
  fireEvent.change(screen.getByPlaceholderText("过滤：actor / action / target"), { target: { value: "" } });

  fireEvent.click(screen.getByText("tool.invoke"));
  expect(dialog()!.textContent).toContain("tool.invoke · shell");
  fireEvent.click(dialog()!.querySelector("button")!);
  expect(dialog()).toBeNull();

  const row = screen.getByText("app.start").closest("tr")!;
  fireEvent.click(row.querySelector("[data-delete]")!);
  expect(dialog()).toBeNull();
  await screen.findByText("audit.delete");
  expect(screen.queryByText("app.start")).toBeNull();
  // The dialog shows the record as clicked, after that record is gone too.
  fireEvent.click(screen.getByText("tool.invoke"));
  fireEvent.click(screen.getByText("tool.invoke").closest("tr")!.querySelector("[data-delete]")!);
  await waitFor(() => expect(screen.getAllByText("audit.delete")).toHaveLength(2));
  expect(dialog()!.textContent).toContain("tool.invoke · shell");
  fireEvent.click(screen.getByTestId("audit-layer"));
  expect(dialog()).toBeNull();

  const diags = b.count("get_diagnostics");
  await act(async () => vi.advanceTimersByTime(DIAG_EVERY_MS));
  expect(b.count("get_diagnostics")).toBe(diags);
  fireEvent.click(screen.getByText("诊断"));
  await screen.findByTestId("diag-body");
  expect(screen.getByTestId("diag-crashes").textContent).toBe("t [main] boom\n  ?");
  await waitFor(() => expect(b.count("get_diagnostics")).toBe(diags + 1));
  await act(async () => vi.advanceTimersByTime(DIAG_EVERY_MS));
  expect(b.count("get_diagnostics")).toBe(diags + 2);
  const lists = b.count("list_audit");
  await act(async () => vi.advanceTimersByTime(LIST_EVERY_MS));
  expect(b.count("list_audit")).toBe(lists + 1);
}, 30000);
