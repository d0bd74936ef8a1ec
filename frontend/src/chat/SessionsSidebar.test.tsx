import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";
import { setTransport } from "../api/bridge";
import { ChatContext } from "./context";
import { SessionsSidebar } from "./SessionsSidebar";
import { backend, chat } from "./sideTestKit";

afterEach(() => {
  cleanup();
  setTransport(null);
});

test("sidebar: the delete button of a running session calls nothing; a plain one deletes and takes the answer's active", async () => {
  const calls = backend((cmd) => (cmd === "delete_session" ? { deleted: true, active: "c" } : null));
  const value = chat({ currentId: "b", sessions: [{ id: "a", title: "跑着" }, { id: "b", title: "" }], running: { a: true } });
  render(
    <ChatContext.Provider value={value}>
      <SessionsSidebar />
    </ChatContext.Provider>,
  );
  const deletes = screen.getAllByTitle("删除");
  fireEvent.click(deletes[0]);
  await act(async () => {});
  expect(calls).toEqual([]);
  expect(screen.getAllByTestId("title").map((e) => e.textContent)).toEqual(["跑着", "新对话"]);
  fireEvent.click(deletes[1]);
  await act(async () => {});
  expect(calls).toEqual([["delete_session", { sessionId: "b" }]]);
  expect(value.refreshSessions).toHaveBeenCalled();
  expect(value.setCurrentId).toHaveBeenCalledWith("c");
});

test("sidebar: the list is named and works from the keyboard: arrows move, Enter selects", () => {
  backend(() => null);
  const value = chat({ currentId: "b", sessions: [{ id: "a", title: "甲" }, { id: "b", title: "乙" }, { id: "c", title: "丙" }] });
  render(
    <ChatContext.Provider value={value}>
      <SessionsSidebar />
    </ChatContext.Provider>,
  );
  const list = screen.getByRole("listbox", { name: "对话列表" });
  expect(list.tabIndex).toBe(0);
  act(() => list.focus());
  const at = () => document.getElementById(list.getAttribute("aria-activedescendant")!)!.querySelector("[data-testid=title]")!.textContent;
  // The keyboard starts on the current session.
  expect(at()).toBe("乙");
  fireEvent.keyDown(list, { key: "ArrowDown" });
  fireEvent.keyDown(list, { key: "ArrowDown" });
  expect(at()).toBe("丙");
  fireEvent.keyDown(list, { key: "Home" });
  fireEvent.keyDown(list, { key: "Enter" });
  expect(value.selectSession).toHaveBeenCalledWith("a");
});
