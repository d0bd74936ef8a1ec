import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";

import { setTransport, type Transport } from "../api";
import { reloadLang, setLang } from "../i18n";
import { Composer } from "./Composer";
import type { QueuedItem } from "./compose";

let calls: [string, Record<string, unknown>][];
let answers: Record<string, (args: Record<string, unknown>) => unknown>;

beforeEach(() => {
  localStorage.clear();
  reloadLang();
  calls = [];
  answers = {};
  setTransport({
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return answers[cmd]?.(args) ?? null;
    },
    listen: async () => () => {},
  } as unknown as Transport);
});

afterEach(() => {
  cleanup();
  setTransport(null);
});

function setup(props: { currentId?: string; busy?: boolean; queue?: QueuedItem[]; paused?: boolean } = {}) {
  const sent: [string, QueuedItem][] = [];
  const entries: string[] = [];
  const queues: QueuedItem[][] = [];
  const view = render(
    <Composer currentId={props.currentId ?? "s1"} busy={props.busy ?? false} queue={props.queue ?? []} paused={props.paused ?? false}
      onSubmit={(s, item) => sent.push([s, item])} onStop={() => {}} onEntry={(c) => entries.push(c)} onQueue={(q) => queues.push(q)}
      onResume={() => {}} approvals={null} subagents={null} tools={{ before: [], after: [] }} />,
  );
  const area = view.container.querySelector("textarea")!;
  return { view, area, sent, entries, queues };
}

test("Enter sends, Shift+Enter and a composition do not", () => {
  const { area, sent } = setup();
  fireEvent.change(area, { target: { value: "hello " } });
  fireEvent.keyDown(area, { key: "Enter", shiftKey: true });
  fireEvent.compositionStart(area);
  fireEvent.keyDown(area, { key: "Enter" });
  fireEvent.compositionEnd(area);
  expect(sent).toEqual([]);
  fireEvent.keyDown(area, { key: "Enter" });
  expect(sent).toEqual([["s1", { composed: "hello", bubble: "hello", imgData: [] }]]);
  expect(area.value).toBe("");
});

test("the address field: an input method's Escape or Enter is its own, a plain Escape closes the row", () => {
  const { view } = setup();
  fireEvent.click(view.container.querySelector("[data-attach]")!);
  fireEvent.click(view.container.querySelector('[data-menu="chat.addUrl"]')!);
  const field = view.container.querySelector<HTMLInputElement>("[data-url-row] input")!;
  fireEvent.change(field, { target: { value: "https://example.com/页面" } });
  // Reported as composing (Chromium), or as key 229 right after the composition's end (WebKit).
  for (const key of ["Escape", "Enter"]) {
    fireEvent.keyDown(field, { key, isComposing: true });
    fireEvent.keyDown(field, { key, keyCode: 229 });
  }
  expect(view.container.querySelector("[data-url-row]")).not.toBeNull();
  expect(field.value).toBe("https://example.com/页面");
  expect(calls.filter(([cmd]) => cmd === "fetch_webpage")).toEqual([]);
  fireEvent.keyDown(field, { key: "Escape" });
  expect(view.container.querySelector("[data-url-row]")).toBeNull();
});

test("placeholders and the disabled area follow the session and its run", () => {
  const none = setup({ currentId: "" });
  expect(none.area.placeholder).toBe("请先新建或选择一个对话");
  expect(none.area.disabled).toBe(true);
  cleanup();
  expect(setup({ busy: true }).area.placeholder).toBe("本对话执行中，可切换其他对话继续…");
  cleanup();
  expect(setup().area.placeholder).toBe("输入消息，Enter 发送，Shift+Enter 换行");
});

test("the stop command cancels the job and is not sent; a failure is told", async () => {
  const { area, sent, entries } = setup();
  fireEvent.change(area, { target: { value: "STOP sh12   " } });
  fireEvent.keyDown(area, { key: "Enter" });
  await waitFor(() => expect(entries).toEqual(["⏹ 已请求停止后台命令 sh12（进程即将终止）。"]));
  expect(calls).toContainEqual(["cancel_shell", { jobId: "sh12" }]);
  answers.cancel_shell = () => Promise.reject("没有这个任务");
  fireEvent.change(area, { target: { value: "停止 sh9" } });
  fireEvent.keyDown(area, { key: "Enter" });
  await waitFor(() => expect(entries[1]).toBe("⚠️ 没有这个任务"));
  fireEvent.change(area, { target: { value: "stop sh12 now" } });
  fireEvent.keyDown(area, { key: "Enter" });
  expect(sent.map(([, i]) => i.composed)).toEqual(["stop sh12 now"]);
});

test("a pasted screenshot named image.png gets a name of its own", async () => {
  vi.spyOn(Date, "now").mockReturnValue(1700000000123);
  const { area, view } = setup();
  const file = new File([new Uint8Array([137, 80, 78, 71])], "image.png", { type: "image/png" });
  fireEvent.paste(area, { clipboardData: { files: [file] } });
  await waitFor(() => expect(view.container.querySelector("[data-tray-image]")).not.toBeNull());
  expect(view.container.querySelector("[data-tray-image]")!.getAttribute("title")).toBe("粘贴的图片_1700000000123.png");
  vi.restoreAllMocks();
});

test("a document that fails to parse shows the error and keeps the others", async () => {
  answers.extract_file = (a) => (a.filename === "bad.docx" ? Promise.reject("损坏的文件") : { text: "ok text" });
  const { view } = setup();
  const input = view.container.querySelector("[data-doc-input]") as HTMLInputElement;
  const files = [new File(["a"], "good.csv"), new File(["b"], "bad.docx")];
  await act(async () => {
    fireEvent.change(input, { target: { files } });
  });
  await waitFor(() => expect(view.container.querySelector("[data-attach-error]")?.textContent).toBe("解析失败：bad.docx — 损坏的文件"));
  expect(view.container.querySelector('[data-tray-doc="good.csv"]')).not.toBeNull();
  expect(view.container.querySelector("[data-parsing]")).toBeNull();
});

// A file whose size says more than it holds: the bound is checked before anything is read.
const sized = (name: string, size: number, type = "") => {
  const file = new File(["x"], name, { type });
  Object.defineProperty(file, "size", { value: size });
  return file;
};

const image = () => [sized("big.png", 21 << 20, "image/png"), sized("ok.png", 20 << 20, "image/png")];
const doc = () => [sized("big.csv", (50 << 20) + 1), sized("ok.csv", 50 << 20)];
test.each([
  ["zh", "an image over 20 MiB", "[data-image-input]", image(), "图片不能超过 20 MiB：big.png", "[data-tray-image]"],
  ["zh", "a document over 50 MiB", "[data-doc-input]", doc(), "文件不能超过 50 MiB：big.csv", '[data-tray-doc="ok.csv"]'],
  ["en", "an image over 20 MiB", "[data-image-input]", image(), "Image larger than 20 MiB: big.png", "[data-tray-image]"],
  ["en", "a document over 50 MiB", "[data-doc-input]", doc(), "File larger than 50 MiB: big.csv", '[data-tray-doc="ok.csv"]'],
])("%s: %s is refused before it is read, in the window's language; the other file is attached", async (lang, _name, input, files, error, kept) => {
  answers.extract_file = () => ({ text: "ok text" });
  setLang(lang);
  const { view } = setup();
  await act(async () => {
    fireEvent.change(view.container.querySelector(input)!, { target: { files } });
  });
  await waitFor(() => expect(view.container.querySelectorAll(kept)).toHaveLength(1));
  expect(view.container.querySelector("[data-attach-error]")?.textContent).toBe(error);
  expect(calls.filter(([cmd, args]) => cmd === "extract_file" && args.filename === "big.csv")).toEqual([]);
});

test("queue chips: double click removes, dragging the third before the first reorders", () => {
  const q = (b: string): QueuedItem => ({ composed: b, bubble: b, imgData: [] });
  const { view, queues } = setup({ queue: [q("one"), q("two\nmore"), q("three")], paused: true });
  expect(screen.getByText("已中断，队列暂停")).toBeTruthy();
  const chips = [...view.container.querySelectorAll<HTMLElement>("[data-queue-chip]")];
  expect(chips.map((c) => c.textContent)).toEqual(["1one", "2two", "3three"]);
  chips.forEach((c, i) => (c.getBoundingClientRect = () => ({ left: i * 100, width: 100 }) as DOMRect));
  fireEvent.doubleClick(chips[1]);
  expect(queues.at(-1)!.map((i) => i.bubble)).toEqual(["one", "three"]);
  fireEvent.mouseDown(chips[2], { button: 0 });
  fireEvent.mouseMove(document, { clientX: 10 });
  fireEvent.mouseUp(document);
  expect(queues.at(-1)!.map((i) => i.bubble)).toEqual(["three", "one", "two\nmore"]);
});
