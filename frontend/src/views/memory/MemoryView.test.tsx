import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { setTransport } from "../../api";
import MemoryView, { POLL_MS, type Goal, type Memory, type Todo } from "./MemoryView";
import SkillsView, { type Skill } from "./SkillsView";
import { fakeBackend } from "./fakeBackend";

const props = { visible: true, overview: null, sidebarOpen: true, onToggleSidebar: () => {} };
const mem = (id: string, content: string, kind = "raw"): Memory => ({ id, ts: `2026-01-0${id} 10:00`, kind, content, source: "user" });

let memories: Memory[];
let goals: Goal[];
let todos: Todo[];
const sessions = [{ id: "s1", title: "Trip plans" }];

function backend(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return fakeBackend({
    list_memories: () => ({ memories }),
    list_goals: () => ({ goals }),
    list_todos: () => ({ todos }),
    list_sessions: () => ({ active: "s1", sessions }),
    delete_memories: (a) => {
      const ids = a.ids as string[];
      memories = memories.filter((m) => !ids.includes(m.id));
      return { removed: ids.length };
    },
    ...extra,
  });
}

beforeEach(() => {
  memories = [mem("1", "alpha"), mem("2", "beta", "summary"), mem("3", "gamma")];
  goals = [];
  todos = [];
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

describe("memory view", { timeout: 30000 }, () => {
  test("goals: only active ones, session title or its id, updated time else created; to-dos without completed ones", async () => {
    goals = [
      { id: "1", status: "active", session_id: "s1", updated_ts: "", ts: "T-created", title: "Ship it", detail: "by Friday" },
      { id: "2", status: "achieved", session_id: "s1", ts: "x", title: "Done goal" },
      { id: "3", status: "active", session_id: "gone-session", updated_ts: "T-updated", ts: "y", title: "Orphan", detail: "" },
    ];
    todos = [
      { id: "1", status: "pending", session_id: "s1", ts: "t", content: "pack" },
      { id: "2", status: "completed", session_id: "s1", ts: "t", content: "booked" },
      { id: "3", status: "in_progress", session_id: null, ts: "t", content: "write" },
      { id: "4", status: "blocked", ts: "t", content: "odd" },
    ];
    backend();
    render(<MemoryView {...props} onStats={() => {}} />);
    await screen.findByText("Ship it");
    expect(screen.queryByText("Done goal")).toBeNull();
    expect(screen.getByText("Orphan")).toBeTruthy();
    const chips = [...document.querySelectorAll("[data-testid=goals] [data-session-chip]")].map((c) => c.textContent);
    expect(chips).toEqual(["Trip plans", "gone-session"]);
    expect(screen.getByText("T-created")).toBeTruthy();
    expect(screen.getByText("T-updated")).toBeTruthy();
    const todoTexts = [...document.querySelectorAll("[data-todo]")].map((e) => e.textContent);
    expect(todoTexts).toEqual(["pack", "write", "odd"]);
    expect(screen.getByText("待处理")).toBeTruthy();
    expect(screen.getByText("blocked")).toBeTruthy();
  });

  test.each([
    ["no goals", [], true, false],
    ["only finished goals", [{ id: "1", status: "abandoned", ts: "", title: "old" }], false, false],
  ])("%s: empty card %s; to-do block absent when all are completed", async (_n, list, emptyCard) => {
    goals = list as Goal[];
    todos = [{ id: "1", status: "completed", ts: "", content: "done" }];
    backend();
    render(<MemoryView {...props} onStats={() => {}} />);
    await screen.findByText("alpha");
    expect(screen.queryByText("暂无目标") !== null).toBe(emptyCard);
    expect(document.querySelector("[data-testid=todos]")).toBeNull();
  });

  test("selection: pill counts, select-all follows, deletion of the selection empties it", async () => {
    const b = backend();
    const onStats = vi.fn();
    render(<MemoryView {...props} onStats={onStats} />);
    await screen.findByText("alpha");
    const selectAll = screen.getByLabelText("全选") as HTMLInputElement;
    fireEvent.click(selectAll);
    expect(selectAll.checked).toBe(true);
    expect(screen.getByText("删除所选 (3)")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("beta"));
    expect(selectAll.checked).toBe(false);
    expect(screen.getByText("删除所选 (2)")).toBeTruthy();
    fireEvent.click(screen.getByText("删除所选 (2)"));
    await waitFor(() => expect(screen.queryByText("alpha")).toBeNull());
    expect(b.calls.find((c) => c.cmd === "delete_memories")?.args).toEqual({ ids: ["1", "3"] });
    expect(screen.queryByText(/删除所选/)).toBeNull();
    expect(onStats).toHaveBeenCalledTimes(1);
  });

  test("a memory gone from the answer leaves the selection at the next poll; focus refreshes too", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const b = backend();
    render(<MemoryView {...props} onStats={() => {}} />);
    await screen.findByText("gamma");
    fireEvent.click(screen.getByLabelText("alpha"));
    fireEvent.click(screen.getByLabelText("gamma"));
    memories = memories.filter((m) => m.id !== "3");
    await act(async () => vi.advanceTimersByTime(POLL_MS));
    await waitFor(() => expect(screen.queryByText("gamma")).toBeNull());
    expect(screen.getByText("删除所选 (1)")).toBeTruthy();
    const before = b.count("list_memories");
    await waitFor(() => expect(b.focusListeners()).toBe(1));
    await act(async () => b.focus(true));
    expect(b.count("list_goals")).toBeGreaterThan(0);
    expect(b.count("list_memories")).toBe(before + 1);
  });

  test("add: blank refused, Enter submits as typed, a failure shows its text and the next action clears it", async () => {
    let fail = true;
    const added: unknown[] = [];
    backend({
      add_memory: (a) => {
        added.push(a.content);
        if (fail) throw "记忆内容不能为空";
        return { memory: {} };
      },
    });
    render(<MemoryView {...props} onStats={() => {}} />);
    const field = (await screen.findByPlaceholderText("添加一条记忆…")) as HTMLInputElement;
    const pill = screen.getByText("添加").closest("button")!;
    fireEvent.change(field, { target: { value: "   " } });
    expect(pill.disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(added).toEqual([]);
    fireEvent.change(field, { target: { value: " note " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect((await screen.findByText("记忆内容不能为空")).getAttribute("role")).toBe("alert");
    expect(field.value).toBe(" note ");
    fail = false;
    fireEvent.click(pill);
    await waitFor(() => expect(field.value).toBe(""));
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(added).toEqual([" note ", " note "]);
  });

  test("the busy flag holds every delete button while a deletion runs", async () => {
    let finish: () => void = () => {};
    goals = [{ id: "1", status: "active", ts: "", title: "g" }];
    backend({ remove_goal: () => new Promise<void>((r) => (finish = r)) });
    render(<MemoryView {...props} onStats={() => {}} />);
    await screen.findByText("g");
    const buttons = () => screen.getAllByLabelText("删除") as HTMLButtonElement[];
    fireEvent.click(buttons()[0]);
    await waitFor(() => expect(buttons().every((b) => b.disabled)).toBe(true));
    await act(async () => finish());
    await waitFor(() => expect(buttons().some((b) => b.disabled)).toBe(false));
  });
});

describe("skills view", { timeout: 30000 }, () => {
  test("add needs name and summary; the selection goes with its pill; failures change nothing", async () => {
    let skills: Skill[] = [
      { id: "1", name: "deploy", source: "ai", summary: "how to ship", ts: "t1" },
      { id: "2", name: "lint", source: "user", summary: "check", ts: "t2" },
    ];
    let failDelete = false;
    const b = fakeBackend({
      list_skills: () => ({ skills }),
      add_skill: (a) => {
        skills = [{ id: "3", name: a.name as string, source: "user", summary: a.summary as string, ts: "t3" }, ...skills];
        return { skill: {} };
      },
      delete_skills: (a) => {
        if (failDelete) throw "nope";
        skills = skills.filter((s) => !(a.ids as string[]).includes(s.id));
        return { removed: 1 };
      },
    });
    const onStats = vi.fn();
    render(<SkillsView {...props} onStats={onStats} />);
    await screen.findByText("deploy");
    const pill = screen.getByText("添加").closest("button")!;
    fireEvent.change(screen.getByPlaceholderText("技能名称"), { target: { value: "new" } });
    expect(pill.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("一句话说明"), { target: { value: " " } });
    expect(pill.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("一句话说明"), { target: { value: "fresh" } });
    fireEvent.click(pill);
    await screen.findByText("new");
    expect(onStats).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByLabelText("deploy"));
    fireEvent.click(screen.getByLabelText("lint"));
    failDelete = true;
    fireEvent.click(screen.getByText("删除所选 (2)"));
    await waitFor(() => expect((screen.getByText("删除所选 (2)").closest("button") as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText("deploy")).toBeTruthy();
    failDelete = false;
    fireEvent.click(screen.getByText("删除所选 (2)"));
    await waitFor(() => expect(screen.queryByText("deploy")).toBeNull());
    expect(screen.queryByText(/删除所选/)).toBeNull();
    expect(b.count("list_skills")).toBe(3);
  });
});
