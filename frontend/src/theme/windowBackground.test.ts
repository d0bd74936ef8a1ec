import { afterEach, expect, test, vi } from "vitest";

import { setTransport, type Transport } from "../api";
import { DEFAULT_LOOK, resetThemeForTests, setMode, patchLook } from "./store";
import { mirrorWindowBackground, windowBackground } from "./windowBackground";

afterEach(() => {
  setTransport(null);
  resetThemeForTests();
  localStorage.clear();
  vi.useRealTimers();
});

test.each([
  [false, {}, "#ffffff"],
  [true, {}, "#18181b"],
  [true, { bgColorDark: "#0F172A" }, "#0f172a"],
  [false, { bgColorLight: "#fafafa" }, "#fafafa"],
  // The look switched off: the stylesheet's own colours.
  [true, { enabled: false, bgColorDark: "#0f172a" }, "#18181b"],
  [true, { bgColorDark: "" }, "#18181b"],
])("dark %s with %o draws on %s", (dark, patch, colour) =>
  expect(windowBackground({ dark, look: { ...DEFAULT_LOOK, ...patch } })).toBe(colour));

test("the colour goes to the backend at start and once per change, after a drag settles", async () => {
  vi.useFakeTimers();
  const sent: unknown[] = [];
  setTransport({
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "set_window_background") sent.push(args.color);
      return null;
    },
  } as unknown as Transport);
  const stop = mirrorWindowBackground();
  await vi.advanceTimersByTimeAsync(300);
  setMode("dark");
  for (const c of ["#101010", "#202020", "#303030"]) patchLook({ bgColorDark: c });
  await vi.advanceTimersByTimeAsync(300);
  patchLook({ cardRadius: 8 });
  await vi.advanceTimersByTimeAsync(300);
  stop();
  expect(sent).toEqual(["#ffffff", "#303030"]);
});

test("the window is told whether cards are translucent: at start and at each change, not at the default look's 90 %", async () => {
  vi.useFakeTimers();
  const told: unknown[] = [];
  setTransport({
    invoke: async () => null,
    window: { setTranslucent: async (on: boolean) => void told.push(on) },
  } as unknown as Transport);
  const stop = mirrorWindowBackground();
  await vi.advanceTimersByTimeAsync(300);
  // A slider dragged through 85 % (cards still opaque) down to 60 %, then back up.
  for (const bgOpacity of [85, 80, 70, 60]) patchLook({ bgOpacity });
  await vi.advanceTimersByTimeAsync(300);
  patchLook({ bgOpacity: 55 });
  await vi.advanceTimersByTimeAsync(300);
  patchLook({ enabled: false });
  await vi.advanceTimersByTimeAsync(300);
  stop();
  expect(told).toEqual([false, true, false]);
});
