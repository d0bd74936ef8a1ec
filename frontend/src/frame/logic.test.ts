// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

import type { Monitor, WindowOps } from "../api";
import { formatSize, formatTokens, percentOf } from "./format";
import { keepWindowOnScreen, keptPosition, keptWidth } from "./keeper";
import { CHECK_GAP_MS, badgeAfterState, badgeTooltip, startUpdateSchedule, type Badge, type ScheduleDeps } from "./updates";

const AREA = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } };
const monitor = (area = AREA): Monitor => ({ name: "m", position: area.position, size: area.size, workArea: area, scaleFactor: 1 });

describe("window keeper", () => {
  test.each([
    [1000, 160],
    [300, 72],
    [500, 100],
  ])("a window %i px wide keeps %i px on screen", (width, keep) => {
    expect(keptWidth(width)).toBe(keep);
    // Dragged far off either side, exactly `keep` pixels stay.
    expect(keptPosition({ x: -5000, y: 10 }, { width, height: 400 }, AREA)).toEqual({ x: keep - width, y: 10 });
    expect(keptPosition({ x: 5000, y: 10 }, { width, height: 400 }, AREA)).toEqual({ x: 1920 - keep, y: 10 });
  });

  test.each([
    ["top above the work area comes down", { x: 100, y: -300 }, { x: 100, y: 0 }],
    ["below the bottom 36 px of its top stay", { x: 100, y: 2000 }, { x: 100, y: 1040 - 36 }],
    ["inside stays", { x: 100, y: 80 }, null],
    ["both off moves both", { x: -2000, y: -10 }, { x: 160 - 1120, y: 0 }],
  ])("%s", (_name, pos, want) => {
    expect(keptPosition(pos, { width: 1120, height: 740 }, AREA)).toEqual(want);
  });

  test("an offset work area counts from its own corner", () => {
    const area = { position: { x: 1920, y: 40 }, size: { width: 1280, height: 984 } };
    expect(keptPosition({ x: 1000, y: 0 }, { width: 800, height: 600 }, area)).toEqual({ x: 1920 - 800 + 160, y: 40 });
  });

  function fakeWindow(over: Partial<Record<keyof WindowOps, unknown>>) {
    const setPosition = vi.fn(async () => {});
    const win = {
      isMaximized: async () => false,
      outerPosition: async () => ({ x: -5000, y: 10 }),
      outerSize: async () => ({ width: 1000, height: 700 }),
      currentMonitor: async () => monitor(),
      primaryMonitor: async () => monitor(),
      setPosition,
      ...over,
    } as unknown as WindowOps;
    return { win, setPosition };
  }

  const RUNS: [string, Partial<Record<keyof WindowOps, unknown>>, { x: number; y: number }[]][] = [
    ["moves a window off screen", {}, [{ x: -840, y: 10 }]],
    ["never moves a maximised window", { isMaximized: async () => true }, []],
    ["falls back to the primary monitor", { currentMonitor: async () => null }, [{ x: -840, y: 10 }]],
    ["stays without any monitor", { currentMonitor: async () => null, primaryMonitor: async () => null }, []],
    ["stays when the position cannot be read", { outerPosition: async () => Promise.reject("no") }, []],
  ];
  test.each(RUNS)("run: %s", async (_name, over, moves) => {
    const { win, setPosition } = fakeWindow(over);
    await keepWindowOnScreen(win);
    expect(setPosition.mock.calls.map((c) => (c as unknown[])[0])).toEqual(moves);
  });
});

describe("figures", () => {
  test.each([
    [1536, "1.5 KB"],
    [1073741824, "1.00 GB"],
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [5 * 1048576 + 1, "5.0 MB"],
  ])("size %d reads %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  test.each([
    [1536, "1.5K"],
    [1023, "1023"],
    [0, "0"],
    [131072, "128.0K"],
  ])("tokens %d read %s", (n, text) => expect(formatTokens(n)).toBe(text));

  test.each([
    [50, 200, 25],
    [300, 200, 100],
    [10, 0, null],
  ])("%d of %d is %s %%", (d, t, p) => expect(percentOf(d, t)).toBe(p));
});

describe("scheduled update check", () => {
  const START = Date.UTC(2026, 0, 1);
  const HOUR = 3_600_000;
  let stored: string | null;
  let asks: number;
  let answer: () => Promise<unknown>;
  let badges: Badge[];
  let stop: () => void;
  const deps = (): ScheduleDeps => ({
    now: () => Date.now(),
    read: () => stored,
    write: (v) => void (stored = v),
    check: () => {
      asks++;
      return answer();
    },
    onBadge: (b) => badges.push(b),
  });

  beforeEach(() => {
    vi.useFakeTimers({ now: START });
    stored = null;
    asks = 0;
    badges = [];
    answer = async () => ({ latest: "9.9.9", has_update: true, notes: "n", url: "u", downloaded: false });
  });
  afterEach(() => {
    stop?.();
    vi.useRealTimers();
  });

  test("a time stored 5 h ago: nothing at 3 s, a question at 6 h", async () => {
    stored = String(START - 5 * HOUR);
    stop = startUpdateSchedule(deps());
    await vi.advanceTimersByTimeAsync(3000);
    expect(asks).toBe(0);
    await vi.advanceTimersByTimeAsync(CHECK_GAP_MS - 3000);
    expect(asks).toBe(1);
    expect(stored).toBe(String(START + CHECK_GAP_MS));
    expect(badges.map((b) => b.latest)).toEqual(["9.9.9"]);
  });

  test("asked at 3 s: nothing at 6 h (21,597,000 ms passed), a question at 12 h", async () => {
    stop = startUpdateSchedule(deps());
    await vi.advanceTimersByTimeAsync(3000);
    expect(asks).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_GAP_MS - 3000);
    expect(asks).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_GAP_MS);
    expect(asks).toBe(2);
  });

  test("a failed question still stores its time, so the next one waits a full gap", async () => {
    answer = () => Promise.reject("暂时无法获取最新版本信息");
    stop = startUpdateSchedule(deps());
    await vi.advanceTimersByTimeAsync(3000);
    expect(asks).toBe(1);
    expect(stored).toBe(String(START + 3000));
    expect(badges).toEqual([]);
    await vi.advanceTimersByTimeAsync(CHECK_GAP_MS - 3000);
    expect(asks).toBe(1);
  });

  test("no badge when there is nothing newer; garbage stored counts as never", async () => {
    stored = "not a time";
    answer = async () => ({ latest: "0.6.22", has_update: false });
    stop = startUpdateSchedule(deps());
    await vi.advanceTimersByTimeAsync(3000);
    expect(asks).toBe(1);
    expect(badges).toEqual([]);
  });
});

describe("update badge", () => {
  const earlier: Badge = { latest: "9.9.8", notes: "old notes", url: "https://x/r", has_update: true, downloaded: false };
  test.each([
    ["keeps the earlier notes and address", earlier, { state: "downloaded", version: "9.9.9" }, { latest: "9.9.9", notes: "old notes", url: "https://x/r", has_update: true, downloaded: true }],
    ["takes the event's own", earlier, { state: "downloaded", version: "9.9.9", notes: "new", url: "https://x/9" }, { latest: "9.9.9", notes: "new", url: "https://x/9", has_update: true, downloaded: true }],
    ["empty without an earlier badge", null, { state: "downloaded", version: "9.9.9" }, { latest: "9.9.9", notes: "", url: "", has_update: true, downloaded: true }],
    ["another state changes nothing", earlier, { state: "none", version: "9.9.9" }, earlier],
    ["no badge stays none", null, { state: "downloading" }, null],
  ])("update-state: %s", (_n, prev, payload, want) => {
    expect(badgeAfterState(prev, payload)).toEqual(want);
  });

  test("tooltip: the first 120 characters of the notes, else the fixed text", () => {
    const long = "新".repeat(130);
    expect(badgeTooltip({ ...earlier, notes: long })).toBe("新".repeat(120));
    expect(badgeTooltip({ ...earlier, notes: "" , latest: "9.9.9" })).toBe("可更新到 v9.9.9");
  });
});
