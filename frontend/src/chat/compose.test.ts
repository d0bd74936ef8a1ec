import { beforeEach, describe, expect, test } from "vitest";

import { reloadLang } from "../i18n";
import { composeItem, dividers, dragTarget, dropLink, moveItem, stopCommand, syntaxWarningText, timeLabel, withDropped } from "./compose";

beforeEach(() => {
  localStorage.clear();
  reloadLang();
});

const at = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};

describe("time dividers", () => {
  const now = new Date(2026, 2, 27, 18, 0, 0);
  const t0 = new Date(2026, 2, 27, 14, 0, 0).getTime();
  test.each([
    ["4 min 59 s later: none", 299_000, null],
    ["5 min later: one", 300_000, "14:05"],
    ["an hour later", 3_600_000, "15:00"],
  ])("%s", (_n, gap, label) => {
    expect(dividers([{ ts: at(t0) }, { ts: at(t0 + gap) }], now)).toEqual([null, label]);
  });

  test("entries without a time keep the last one remembered", () => {
    const list = [{ ts: at(t0) }, {}, { ts: "garbled" }, { ts: at(t0 + 400_000) }];
    expect(dividers(list, now)).toEqual([null, null, null, "14:06"]);
  });

  test("labels: today, another day, unreadable", () => {
    expect(timeLabel("2026-03-27 09:07:00", now)).toBe("09:07");
    expect(timeLabel("2026-03-26 23:59:59", now)).toBe("03-26 23:59");
    expect(timeLabel("2025-12-01 08:00:00", now)).toBe("12-01 08:00");
    expect(timeLabel("yesterday", now)).toBe("yesterday");
  });
});

describe("composed text and bubble", () => {
  const png = (n: string) => ({ name: n, dataUrl: `data:image/png;base64,${n}` });
  test("text with two images and a document", () => {
    const item = composeItem("  look  ", [png("a"), png("b")], [{ name: "t.csv", text: "x,y" }]);
    expect(item.bubble).toBe("look\n\n[图片 ×2，文档/链接 ×1]");
    expect(item.composed).toBe("【附件：t.csv】\nx,y\n\n---\n\nlook");
    expect(item.imgData).toEqual(["data:image/png;base64,a", "data:image/png;base64,b"]);
  });
  test("images alone", () => {
    const item = composeItem("", [png("a")], []);
    expect(item).toEqual({ composed: "（见附件图片）", bubble: "[图片 ×1]", imgData: ["data:image/png;base64,a"] });
  });
  test("two documents without text", () => {
    const item = composeItem(" ", [], [{ name: "a", text: "1" }, { name: "https://x", text: "2" }]);
    expect(item.composed).toBe("【附件：a】\n1\n\n---\n\n【附件：https://x】\n2");
    expect(item.bubble).toBe("[文档/链接 ×2]");
  });
  test("plain text", () => {
    expect(composeItem("hi\n", [], [])).toEqual({ composed: "hi", bubble: "hi", imgData: [] });
  });
});

describe("stop command", () => {
  test.each([
    ["STOP sh12   ", "sh12"],
    ["停止 sh3", "sh3"],
    ["stop\tSH7", "SH7"],
    ["stop sh12 now", null],
    ["stop sh", null],
    ["stopsh1", null],
    ["please stop sh1", null],
  ])("%j", (text, job) => {
    expect(stopCommand(text)).toBe(job);
  });
});

describe("dropped paths", () => {
  test.each([
    ["/home/u/proj/", "[proj](<file:///home/u/proj>)"],
    ["/home/u/a b.txt", "[a b.txt](<file:///home/u/a b.txt>)"],
    ["C:\\Users\\u\\docs\\", "[docs](<file:///C:/Users/u/docs>)"],
    ["/", "[/](<file:///>)"],
  ])("%s", (path, link) => {
    expect(dropLink(path)).toBe(link);
  });
  test("links are appended on a new line", () => {
    expect(withDropped("", ["/a", "/b/"])).toBe("[a](<file:///a>)\n[b](<file:///b>)");
    expect(withDropped("see", ["/a"])).toBe("see\n[a](<file:///a>)");
  });
});

test("syntax warning text", () => {
  const long = "e".repeat(700);
  expect(syntaxWarningText("C:\\w\\bad.py", "line 1")).toBe("⚠️ 语法检查发现问题，AI 已收到提醒并将自动修复： bad.py\n```\nline 1\n```");
  expect(syntaxWarningText("/w/x.js", long)).toContain(`\n${"e".repeat(600)}\n\`\`\``);
  expect(syntaxWarningText("/w/x.js", undefined)).toMatch(/x\.js\n```\n\n```$/);
});

describe("queue reordering", () => {
  // Chips 100 px wide starting at 0: middles 50, 150, 250, 350.
  const middles = [50, 150, 250, 350];
  test.each([
    ["the third before the first", 2, 10, 0],
    ["the third between first and second", 2, 100, 1],
    ["the first past the third", 0, 300, 2],
    ["the first to the end", 0, 900, 3],
    ["staying put", 1, 160, 1],
  ])("%s", (_n, from, x, to) => {
    expect(dragTarget(middles, from, x)).toBe(to);
  });
  test("moving an item", () => {
    expect(moveItem(["a", "b", "c"], 2, 0)).toEqual(["c", "a", "b"]);
    expect(moveItem(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
  });
});
