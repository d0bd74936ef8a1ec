import { describe, expect, test } from "vitest";
import { crashText, filterEntries, formatDuration, formatSize, successLine } from "./format";

describe("diagnostics formats", () => {
  test.each([
    [90061, "1d 1h"],
    [3725, "1h 2m"],
    [59, "0m 59s"],
    [86400, "1d 0h"],
    [0, "0m 0s"],
    [3600, "1h 0m"],
  ])("duration %i → %s", (s, text) => expect(formatDuration(s)).toBe(text));

  test.each([
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1023, "1023 B"],
    [0, "0 B"],
    [1024, "1.0 KB"],
    [5 * 1048576 + 524288, "5.5 MB"],
  ])("size %i → %s", (b, text) => expect(formatSize(b)).toBe(text));

  test("low-success line and crash block", () => {
    expect(successLine({ name: "x", recent_rate: 0.4, fail: 3, total: 5 })).toBe("成功 40% · 3/5 次失败");
    expect(crashText([
      { time: "t1", thread: "main", msg: "boom", loc: "a.cpp:3" },
      { time: "t2", thread: "io", msg: "bad", loc: "" },
    ])).toBe("t1 [main] boom\n  a.cpp:3\nt2 [io] bad\n  ?");
  });
});

describe("audit filter", () => {
  const rows = [
    { id: "1", actor: "local-app", action: "app.start", target: "QAV", detail: { secret: "needle" } },
    { id: "2", actor: "agent", action: "tool.invoke", target: "shell", detail: {} },
    { id: "3", actor: "local-user", action: "audit.clear", target: "audit", detail: {} },
  ];
  test.each([
    ["", ["1", "2", "3"]],
    ["TOOL", ["2"]],
    ["local-app app", ["1"]],
    ["needle", []],
    ["start qav", ["1"]],
    [" shell", ["2"]],
    ["shell ", []],
  ])("%j finds %j", (filter, ids) => expect(filterEntries(rows, filter).map((r) => r.id)).toEqual(ids));
});
