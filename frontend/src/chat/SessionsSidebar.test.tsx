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
