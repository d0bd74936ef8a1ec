import { describe, expect, test } from "vitest";
import { t } from "../i18n";
import {
  appendLines, committedLimitK, contextLimit, deleteNotices, elapsedText, estimateTokens, formatCount, LogBuffer, logStep,
  meterColor, mergeSubagent, planView, readLimitK, splitDelete, stampText, subagentSeconds, swipeArms, tagColor, tokenWeight,
  type Goal, type Todo,
} from "./sideLogic";

describe("delete of the selected sessions", () => {
  const sessions = [
    { id: "f1", title: "a", favorite: true },
    { id: "f2", title: "b", favorite: true },
    { id: "r", title: "c" },
    { id: "p", title: "d" },
  ];
  const running = { r: true };
  test.each([
    ["two favourites and a running one", ["f1", "f2", "r"], [], "所选对话都是收藏，无法删除", []],
    ["only a running one", ["r"], [], "执行中的对话不可删除", []],
    ["a favourite and a plain one", ["f1", "p"], ["p"], null, ["收藏的对话已保护，未删除"]],
    ["a running and a plain one", ["r", "p"], ["p"], null, ["执行中的对话不可删除"]],
    ["plain only", ["p"], ["p"], null, []],
  ])("%s", (_, selected, rest, blocked, after) => {
    const split = splitDelete(selected, sessions, running);
    expect(split.rest).toEqual(rest);
    const n = deleteNotices(split);
    expect(n.blocked && t(n.blocked)).toBe(blocked);
    expect(n.after.map((k) => t(k))).toEqual(after);
  });
});

test.each([
  [30, 10, true],
  [20, 0, false],
  [27, 20, true],
  [30, 24, false],
  [-40, 0, false],
])("swipe dx %d dy %d arms: %s", (dx, dy, arms) => expect(swipeArms(dx, dy)).toBe(arms));

test.each([
  ["#3b82f6", "#3b82f6"],
  ["#ABC", "#ABC"],
  ["#abcd", "#abcd"],
  ["#3b82f6c0", "#3b82f6c0"],
  ["#fff url(http://198.51.100.7/c.png)", ""],
  ["#zzzz", ""],
  ["#abcde", ""],
  ["red", ""],
  ["", ""],
  [undefined, ""],
])("tag colour %j draws %j", (stored, drawn) => expect(tagColor(stored)).toBe(drawn));

describe("context meter", () => {
  test.each([
    [null, 128],
    ["3", 128],
    ["2001", 128],
    ["abc", 128],
    ["256", 256],
    ["4", 4],
    ["2000", 2000],
  ])("stored %s gives %dK", (stored, k) => expect(readLimitK(stored)).toBe(k));

  test.each([
    ["4", 128, 4],
    ["0", 128, null],
    ["128", 128, null],
    ["", 128, null],
    ["2000", 4, 2000],
  ])("typing %s over %dK commits %s", (text, k, out) => expect(committedLimitK(text, k)).toBe(out));

  test("estimate: local count, server count, live text", () => {
    const msgs = [
      { role: "user", content: "abc" }, // ceil(3/2)+4 = 6
      { role: "assistant", content: "" }, // 4
    ];
    expect(estimateTokens(undefined, msgs, null)).toBe(14);
    expect(estimateTokens(100, msgs, null)).toBe(100);
    expect(estimateTokens(0, [], "hello")).toBe(4 + 3);
    expect(estimateTokens(0, [{ role: "user", content: "😀" }], null)).toBe(4 + 1 + 4);
  });

  test.each([
    [200000, 128, "195K", true, 200000, 195],
    [32768, 128, "32K", true, 32768, 32],
    [undefined, 128, "128K", false, 131072, 128],
    [0, 256, "256K", false, 262144, 256],
    [Number.NaN, 4, "4K", false, 4096, 4],
  ])("max_context %s with %dK shows %s", (max, limitK, label, auto, tokens, k) =>
    expect(contextLimit(max, limitK)).toEqual({ label, auto, tokens, k }));

  const limit = 128 * 1024;
  test.each([
    [0.7 * limit - 1, null, "grey"],
    [0.7 * limit, null, "amber"],
    [limit, null, "red"],
    [100, { cache_known: true, hit_rate: 0.4 }, "amber"],
    [100, { cache_known: true, hit_rate: 0.8 }, "green"],
    [100, { cache_known: true, hit_rate: 0.6 }, "grey"],
    [100, { cache_known: false, hit_rate: 0.1 }, "grey"],
    [limit, { cache_known: true, hit_rate: 0.9 }, "red"],
  ])("estimate %d with %o is %s", (e, usage, color) => expect(meterColor(e / limit, usage)).toBe(color));

  test.each([
    [1536, "1.5K"],
    [1023, "1023"],
    [0, "0"],
  ])("count %d reads %s", (n, s) => expect(formatCount(n)).toBe(s));
});

test.each([
  ["你好ab", 2.5],
  ["⺀", 1],
  ["⹿", 0.25],
  ["😀", 1],
  ["", 0],
])("token weight of %s is %d", (text, w) => expect(tokenWeight(text)).toBe(w));

describe("shell jobs", () => {
  test.each([
    [125_000, "2m5s"],
    [42_999, "42s"],
    [-5_000, "0s"],
    [60_000, "1m0s"],
  ])("elapsed %d ms reads %s", (ms, text) => expect(elapsedText(1_000_000 + ms, 1_000_000)).toBe(text));

  test.each([
    [999, "[0000.999]"],
    [61_000, "[0061.000]"],
    [12_345, "[0012.345]"],
    [12_345_678, "[12345.678]"],
  ])("line at %d ms is stamped %s", (ms, s) => expect(stampText(ms)).toBe(s));

  test("a batch repeating the last shown line shows it once", () => {
    const a = { stream: "out", text: "x", ts_ms: 5 };
    const b = { stream: "out", text: "y", ts_ms: 6 };
    expect(appendLines([a], [a, b])).toEqual([a, b]);
    expect(appendLines([a], [a])).toEqual([a]);
    expect(appendLines([a], [{ ...a, stream: "err" }, b])).toHaveLength(3);
    expect(appendLines([], [a])).toEqual([a]);
  });

  test("the log keeps its newest lines, each under the number it came with", () => {
    const line = (n: number) => ({ stream: "out", text: String(n), ts_ms: n });
    const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => line(from + i));
    const texts = (b: LogBuffer) => [b.view().first, b.view().lines.map((l) => l.text).join(",")];
    const log = new LogBuffer(4);
    log.reset(range(0, 5));
    expect(texts(log)).toEqual([1, "1,2,3,4"]);
    // The first line of a batch repeating the last one is not kept twice.
    log.append([line(4), line(5), line(6)]);
    expect(texts(log)).toEqual([3, "3,4,5,6"]);
    log.append([line(6)]);
    for (let n = 7; n < 30; ++n) log.append([line(n)]);
    expect(texts(log)).toEqual([26, "26,27,28,29"]);
    // A new start is numbered after everything before it.
    log.reset(range(0, 2));
    expect(texts(log)).toEqual([30, "0,1"]);
  });

  test("a frame draws the newest lines, at most a budget of them new; older ones fill in after", () => {
    const line = (n: number) => ({ stream: "out", text: String(n), ts_ms: n });
    const view = (first: number, count: number) => ({ first, lines: Array.from({ length: count }, (_, i) => line(first + i)) });
    const span = (v: { first: number; lines: unknown[] }) => [v.first, v.first + v.lines.length];
    const target = view(18000, 2000);
    // A flood: only the newest 400, then 400 more each frame above them.
    let shown = logStep(view(0, 0), target, 400);
    expect(span(shown)).toEqual([19600, 20000]);
    shown = logStep(shown, target, 400);
    expect(span(shown)).toEqual([19200, 20000]);
    expect(shown.lines[0]).toBe(target.lines[1200]);
    // A few new lines: all of them, and the rest of the budget above.
    expect(span(logStep(view(19000, 900), view(18000, 2000), 400))).toEqual([18700, 20000]);
    // Caught up: the target itself.
    expect(logStep(view(18500, 1500), target, 600)).toBe(target);
    // A view of an earlier log (numbers past the target's) is replaced from the end.
    expect(span(logStep(view(17000, 2000), view(0, 2000), 400))).toEqual([1600, 2000]);
  });
});

describe("plan of a session", () => {
  const goals: Goal[] = [
    { id: "g1", title: "mine", status: "active", session_id: "S" },
    { id: "g2", title: "dropped", status: "abandoned", session_id: "S" },
    { id: "g3", title: "other", status: "active", session_id: "T" },
    { id: "g4", title: "shared", status: "achieved", session_id: "" },
  ];
  const todo = (id: string, goal: string, session: string, status = "pending"): Todo => ({ id, content: id, goal_id: goal, session_id: session, status });
  test.each([
    ["another session's item is not counted", [todo("a", "", "S", "completed"), todo("b", "", "T")], 1, 1, true],
    ["an item without a session is", [todo("a", "", ""), todo("b", "", "S", "completed")], 1, 2, false],
    ["an abandoned goal hides its items", [todo("a", "g2", "S"), todo("b", "g4", "S", "completed")], 1, 1, true],
    ["an item of another session's goal is hidden", [todo("a", "g3", "")], 0, 0, false],
  ])("%s", (_, todos, done, total, complete) => {
    const onlyAchieved = goals.filter((g) => g.id !== "g1");
    const view = planView(onlyAchieved, todos, "S");
    expect([view.done, view.total, view.complete]).toEqual([done, total, complete]);
  });

  test("groups: each shown goal with its items, then the items without a goal", () => {
    const view = planView(goals, [todo("a", "g1", "S"), todo("b", "", "S"), todo("c", "g4", "")], "S");
    expect(view.groups.map((g) => [g.goal?.id ?? null, g.todos.map((td) => td.id)])).toEqual([
      ["g1", ["a"]],
      ["g4", ["c"]],
      [null, ["b"]],
    ]);
    // An active goal keeps the plan from being complete even when every item is done.
    expect(planView(goals, [todo("a", "g1", "S", "completed")], "S").complete).toBe(false);
  });
});

test("sub-agent lifecycle: later events keep the spawn's task", () => {
  let map = mergeSubagent({}, { phase: "spawn", session_id: "x", task: "t", title: "T" });
  map = mergeSubagent(map, { phase: "done", session_id: "x", ms: 400 });
  expect(map.x).toMatchObject({ phase: "done", task: "t", title: "T", ms: 400 });
  expect(mergeSubagent(map, { phase: "start" })).toBe(map);
  expect([subagentSeconds(400), subagentSeconds(2600), subagentSeconds(undefined)]).toEqual([1, 3, 0]);
});
