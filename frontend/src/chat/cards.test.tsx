import { afterEach, describe, expect, test } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/react";
import { setTransport } from "../api";
import type { Transport } from "../api";
import { cutSummary, FileCard, fileName, sizeText, ToolCard, type ToolCall } from "./cards";
import { MessageView } from "./Message";

afterEach(() => {
  cleanup();
  setTransport(null);
});

// Labels and texts of an open card, in order.
function cardText(call: ToolCall) {
  const { container } = render(<ToolCard call={call} />);
  const card = container.querySelector("[data-toolcard]")!;
  return {
    red: card.getAttribute("data-ok") === "false",
    open: card.querySelector("button")!.getAttribute("aria-expanded") === "true",
    body: [...card.querySelectorAll("[data-section] > div, [data-section] > pre, [data-exit], [data-empty]")].map((e) => e.textContent),
    toggle: () => fireEvent.click(card.querySelector("button")!),
    card,
  };
}

describe("tool card bodies", () => {
  test.each<[string, ToolCall, boolean, boolean, string[]]>([
    ["a shell call that failed with exit 2 and only stderr", { tool: "shell", params: { command: "ls /nope" }, ok: false, result: { stdout: "", stderr: "no such file", code: 2 } },
      true, true, ["命令", "ls /nope", "退出码: 2", "错误输出", "no such file"]],
    ["a shell call that exited 0 silently", { tool: "shell", params: { command: "true" }, ok: true, result: { code: 0, stdout: "" } },
      false, true, ["命令", "true", "（无输出）"]],
    ["a shell result with output and no code", { tool: "shell", params: {}, ok: true, result: { stdout: "hi\n" } },
      false, true, ["命令", "", "输出", "hi\n"]],
    ["a write", { tool: "write_file", params: { path: "/a", content: "x = 1" }, ok: true, result: "ok" },
      false, true, ["写入内容", "x = 1"]],
    ["an edit with an empty old text", { tool: "edit", params: { path: "/a", old_string: "", new_string: "b" }, ok: true, result: null },
      false, true, ["新内容", "b"]],
    ["a shell call whose result is text falls to parameters and result", { tool: "shell", params: { command: "x" }, ok: false, result: "timed out" },
      true, true, ["参数", '{\n  "command": "x"\n}', "结果", "timed out"]],
  ])("%s", (_name, call, red, open, body) => {
    const c = cardText(call);
    expect([c.red, c.open, c.body]).toEqual([red, open, body]);
  });

  test("read_file starts closed and opens to indented JSON", () => {
    const c = cardText({ tool: "read_file", params: { path: "/tmp/a" }, ok: true, result: { lines: [1, 2] } });
    expect([c.open, c.body]).toEqual([false, []]);
    c.toggle();
    const again = [...c.card.querySelectorAll("[data-section] > pre")].map((e) => e.textContent);
    expect(again).toEqual(['{\n  "path": "/tmp/a"\n}', '{\n  "lines": [\n    1,\n    2\n  ]\n}']);
  });

  test("a long summary is cut to 120 characters with the whole text on hover", () => {
    const command = "x".repeat(130);
    const c = cardText({ tool: "shell", params: { command }, ok: true, result: { code: 0 } });
    const span = c.card.querySelector(`[title="${command}"]`)!;
    expect(span.textContent).toBe(`${"x".repeat(120)}…`);
    expect(cutSummary("short")).toBe("short");
  });
});

describe("file cards", () => {
  test.each([
    ["C:\\docs\\report.pdf", "report.pdf"],
    ["/home/u/out/", "out"],
    ["plain.txt", "plain.txt"],
    ["/", "/"],
  ])("name of %j", (path, name) => expect(fileName(path)).toBe(name));

  test.each<[unknown, string]>([
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1023, "1023 B"],
    [0, ""],
    [undefined, ""],
    [-5, ""],
  ])("size of %j", (bytes, text) => expect(sizeText(bytes)).toBe(text));

  test("open and reveal call open_path; a failure shows under the card until the next press", async () => {
    const calls: unknown[] = [];
    let fail = true;
    setTransport({
      invoke: async (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        if (fail) throw "路径不存在: /x/a.txt";
        return null;
      },
    } as unknown as Transport);
    const { container, findByText, getByText } = render(<FileCard path="/x/a.txt" bytes={2048} note="备注" />);
    expect(container.querySelector("[data-meta]")!.textContent).toBe("智能体发来文件 · 2.0 KB · 备注");
    fireEvent.click(getByText("打开"));
    await findByText("路径不存在: /x/a.txt");
    fail = false;
    fireEvent.click(getByText("所在文件夹"));
    expect(container.querySelector("[data-error]")).toBeNull();
    expect(calls).toEqual([
      ["open_path", { path: "/x/a.txt", reveal: false }],
      ["open_path", { path: "/x/a.txt", reveal: true }],
    ]);
  });
});

describe("message forms", () => {
  const view = (entry: Parameters<typeof MessageView>[0]["entry"]) =>
    render(<MessageView entry={entry} dark={false} onPreview={() => {}} />).container;

  test("a background-task report is not a bubble, and user text is not markdown", () => {
    expect(view({ role: "user", content: "[后台任务完成] job 1" }).querySelector("[data-entry]")!.getAttribute("data-entry")).toBe("report");
    const user = view({ role: "user", content: "**not bold**" });
    expect(user.querySelector("strong")).toBeNull();
    expect(user.textContent).toContain("**not bold**");
  });

  test("a successful send_file shows only its file card; a failed one is a tool card", () => {
    const el = view({
      role: "assistant",
      content: "",
      tool_calls: [
        { tool: "send_file", params: { path: "/a/b.zip", note: "n" }, ok: true, result: { bytes: 1536 } },
        { tool: "send_file", params: { path: "/a/c.zip" }, ok: false, result: "gone" },
      ],
    });
    expect([...el.querySelectorAll("[data-filecard]")].map((e) => e.getAttribute("data-filecard"))).toEqual(["/a/b.zip"]);
    expect(el.querySelectorAll("[data-toolcard]")).toHaveLength(1);
    expect(el.querySelector("[data-bubble], [data-thinking]")).toBeNull();
  });

  test("stored thinking starts closed", () => {
    const el = view({ role: "assistant", content: "ok", thinking: "step one" });
    expect(el.querySelector("[data-thinking] button")!.textContent).toContain("思考过程");
    expect(el.textContent).not.toContain("step one");
  });
});
