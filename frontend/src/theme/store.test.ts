import { act, render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  ACCENT_KEY,
  LOOK_KEY,
  MODE_KEY,
  accentForeground,
  cardAlpha,
  getTheme,
  parseLook,
  patchLook,
  resetThemeForTests,
  serializeLook,
  setAccent,
  setMode,
  startTheme,
  toggleMode,
  useTheme,
} from "./store";

const root = () => document.documentElement;

/** A system colour-scheme preference the test can flip. */
function fakeScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const mql = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  vi.stubGlobal("matchMedia", () => mql);
  return {
    set(next: boolean) {
      dark = next;
      for (const l of [...listeners]) l();
    },
    listening: () => listeners.size,
  };
}

beforeEach(() => {
  localStorage.clear();
  root().className = "";
  root().removeAttribute("style");
  resetThemeForTests();
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("pure rules", () => {
  test.each([
    ["#ea580c", "#ffffff"],
    ["#f59e0b", "#171717"],
    ["#2563eb", "#ffffff"],
    ["#FFFFFF", "#171717"],
    ["#999999", "#ffffff"], // luma exactly 0.6 is not above it
    ["", null],
    ["red", null],
    ["#12345", null],
  ])("accent %j gets the text colour %j", (accent, fg) => {
    expect(accentForeground(accent)).toBe(fg);
  });

  test.each([
    [10, "0.30"],
    [15, "0.30"],
    [60, "0.75"],
    [85, "1.00"],
    [100, "1.00"],
  ])("opacity %i gives card alpha %s", (opacity, alpha) => {
    expect(cardAlpha(opacity)).toBe(alpha);
  });

  test.each([
    ["missing", null, {}],
    ["not JSON", "{oops", {}],
    ["an array", "[1,2]", {}],
    ["null", "null", {}],
    ["partial", '{"bgOpacity":40,"enabled":false}', { bgOpacity: 40, enabled: false }],
    ["wrong types take the default", '{"cardRadius":"big","borderOn":1}', {}],
    ["unknown fields stay", '{"future":{"a":1}}', { future: { a: 1 } }],
  ])("stored look: %s", (_, text, over) => {
    expect(parseLook(text)).toEqual({ ...parseLook(null), ...over });
  });

  test("the stored form keeps the field order, extra fields, and leaves the picture out", () => {
    const look = parseLook('{"zzz":true,"cardRadius":8}');
    look.bgImage = "data:image/png;base64,AAAA";
    expect(serializeLook(look)).toBe(
      '{"enabled":true,"bgColorLight":"#ffffff","bgColorDark":"#18181b","bgOpacity":90,' +
        '"borderOn":true,"borderRadius":0,"cardRadius":8,"shadowOn":true,"zzz":true}',
    );
  });
});

describe("store", () => {
  test("a stored empty accent means none; only a missing key gives the default", () => {
    localStorage.setItem(ACCENT_KEY, "");
    startTheme();
    expect(root().style.getPropertyValue("--accent")).toBe("");
    resetThemeForTests();
    localStorage.removeItem(ACCENT_KEY);
    startTheme();
    expect(root().style.getPropertyValue("--accent")).toBe("#ea580c");
    setAccent("");
    expect(localStorage.getItem(ACCENT_KEY)).toBe("");
    expect(root().style.getPropertyValue("--accent-fg")).toBe("");
  });

  test("an unknown stored mode counts as light and is kept", () => {
    localStorage.setItem(MODE_KEY, "sepia");
    const s = startTheme();
    expect([s.mode, s.dark, root().classList.contains("dark"), root().style.colorScheme]).toEqual([
      "sepia",
      false,
      false,
      "light",
    ]);
  });

  test('"auto" follows the system until the toggle picks an explicit mode', () => {
    const scheme = fakeScheme(true);
    localStorage.setItem(MODE_KEY, "auto");
    startTheme();
    expect(root().classList.contains("dark")).toBe(true);
    scheme.set(false);
    expect([getTheme().dark, root().classList.contains("dark")]).toEqual([false, false]);
    scheme.set(true);
    expect(getTheme().dark).toBe(true);

    toggleMode(); // dark now, so the toggle picks light
    expect([getTheme().mode, localStorage.getItem(MODE_KEY)]).toEqual(["light", "light"]);
    expect(scheme.listening()).toBe(0);
    scheme.set(true);
    expect(root().classList.contains("dark")).toBe(false);

    setMode("auto");
    expect(root().classList.contains("dark")).toBe(true);
    setMode("dark");
    toggleMode();
    expect(getTheme().mode).toBe("light");
  });

  test("a storage that refuses writes leaves every change applied", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    startTheme();
    expect(() => patchLook({ bgOpacity: 100, shadowOn: false })).not.toThrow();
    expect(root().classList.contains("has-transparency")).toBe(false);
    expect(root().classList.contains("no-shadow")).toBe(true);
    expect(() => setAccent("#2563eb")).not.toThrow();
    expect(root().style.getPropertyValue("--accent")).toBe("#2563eb");
    expect(localStorage.getItem(LOOK_KEY)).toBeNull();
  });

  test("a look change writes the record at once and re-renders readers", () => {
    startTheme();
    const seen: string[] = [];
    function Reader() {
      const { dark, look } = useTheme();
      seen.push(`${dark}/${look.cardRadius}`);
      return null;
    }
    render(createElement(Reader));
    act(() => patchLook({ cardRadius: 8 }));
    act(() => toggleMode());
    expect(seen.at(-1)).toBe("true/8");
    expect(JSON.parse(localStorage.getItem(LOOK_KEY)!).cardRadius).toBe(8);
    expect(root().style.getPropertyValue("--look-card-radius")).toBe("8px");
  });
});
