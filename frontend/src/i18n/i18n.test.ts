import { act, render } from "@testing-library/react";
import { createElement } from "react";
import { beforeEach, describe, expect, test } from "vitest";

import { getLang, LANG_KEY, reloadLang, setLang, t, tables, toggleLang, useLang } from "./store";

const ZH_ONLY = [
  "chat.delegateAutoOff", "chat.delegateAutoOffHint", "chat.delegateAutoStart", "chat.delegateAutoPause",
  "remote.portSwitchedTo", "ai.desktopToolsTitle", "ai.desktopToolsDesc", "ai.desktopScreen", "ai.desktopMouse",
  "ai.desktopKeyboard", "ai.desktopDiagram", "ai.desktopViewimage",
];

beforeEach(() => {
  localStorage.clear();
  reloadLang();
});

describe("tables", () => {
  const count = (lang: "zh" | "en") => {
    const out: Record<string, number> = {};
    for (const key of tables[lang].keys()) out[key.split(".")[0]] = (out[key.split(".")[0]] ?? 0) + 1;
    return out;
  };

  // ai also holds the tooltip "ai.hotkeyClear" of the settings view.
  test("keys per family", () => {
    expect(count("zh")).toEqual({
      common: 21, nav: 9, title: 4, app: 19, chat: 129, toolcard: 12, filecard: 3, tools: 64,
      memory: 17, skills: 5, audit: 12, diag: 23, remote: 60, ai: 83, theme: 26, side: 2,
    });
    expect(count("en")).toEqual({ ...count("zh"), chat: 125, remote: 59, ai: 76 });
  });

  test("en lies within zh and lacks exactly the zh-only keys", () => {
    const zhKeys = [...tables.zh.keys()];
    expect([...tables.en.keys()].filter((k) => !tables.zh.has(k))).toEqual([]);
    expect(zhKeys.filter((k) => !tables.en.has(k)).sort()).toEqual([...ZH_ONLY].sort());
    for (const key of zhKeys) expect(key).toMatch(/^[a-z]+\.[a-z][a-zA-Z0-9]*$/);
  });

  test("no text is empty or spans lines", () => {
    for (const table of [tables.zh, tables.en])
      for (const [key, text] of table) {
        expect(text, key).not.toBe("");
        expect(text, key).not.toMatch(/[\r\n]/);
      }
  });

  test("leading and trailing blanks are kept where the texts are joined to others", () => {
    const endBoth = ["remote.testPass", "remote.portSwitched", "ai.remoteOn", "ai.nameExample"];
    const endEn = ["chat.imageReadFailed", "chat.parseFailed", "chat.webFetchFailed", "chat.attachSep", "chat.callFailed",
      "chat.compressFailed", "chat.savedTo", "remote.portConflict", "ai.memoryNote1"];
    const startEn = ["tools.suffixPerl", "tools.suffixJulia", "tools.suffixCompile", "tools.suffixExecutable",
      "tools.parenOpen", "remote.subtitleSuffix", "ai.memoryNote3"];
    const ends = (lang: "zh" | "en") =>
      [...tables[lang]].filter(([, s]) => s.endsWith(" ")).map(([k]) => k).sort();
    const starts = (lang: "zh" | "en") =>
      [...tables[lang]].filter(([, s]) => s.startsWith(" ")).map(([k]) => k).sort();
    expect(ends("zh")).toEqual([...endBoth, "remote.portSwitchedTo"].sort());
    expect(ends("en")).toEqual([...endBoth, ...endEn].sort());
    expect(starts("zh")).toEqual([]);
    expect(starts("en")).toEqual([...startEn].sort());
  });
});

describe("lookup and language", () => {
  test.each([
    ["zh", "chat.bgJobsCount", { n: 3 }, "运行中 3"],
    ["en", "chat.bgJobsCount", { n: 3 }, "3 running"],
    ["en", "ai.desktopScreen", undefined, "屏幕截图（screen）"],
    ["en", "nav.none", undefined, "nav.none"],
    ["zh", "ai.baseAutoFixed", { other: 1 }, "已自动检测到可用端点并纠正：{base}"],
    ["en", "common.ok", undefined, "OK"],
  ])("%s: t(%s, %j) = %s", (lang, key, params, text) => {
    setLang(lang);
    expect(t(key, params)).toBe(text);
  });

  test("no stored language starts in Chinese; one toggle shows English and stores it", () => {
    expect(t("common.ok")).toBe("好的");
    toggleLang();
    expect(t("common.ok")).toBe("OK");
    expect(localStorage.getItem(LANG_KEY)).toBe("en");
  });

  test.each(["__proto__", "toString", "constructor", "fr"])("a stored %j shows Chinese", (stored) => {
    localStorage.setItem(LANG_KEY, stored);
    reloadLang();
    expect([t("common.ok"), t("chat.bgJobsCount", { n: 2 }), t("nav.none")]).toEqual(["好的", "运行中 2", "nav.none"]);
  });

  test('a stored "fr" shows Chinese; toggling stores "zh", then "en"', () => {
    localStorage.setItem(LANG_KEY, "fr");
    reloadLang();
    expect(getLang()).toBe("fr");
    expect(t("common.ok")).toBe("好的");
    toggleLang();
    expect(localStorage.getItem(LANG_KEY)).toBe("zh");
    toggleLang();
    expect(localStorage.getItem(LANG_KEY)).toBe("en");
  });

  test('setLang("EN") sets "zh"', () => {
    setLang("en");
    setLang("EN");
    expect(getLang()).toBe("zh");
    expect(localStorage.getItem(LANG_KEY)).toBe("zh");
  });

  test("a component that reads the language is drawn again when it changes", () => {
    const View = () => {
      useLang();
      return createElement("span", null, t("common.save"));
    };
    const { container, unmount } = render(createElement(View));
    expect(container.textContent).toBe("保存");
    act(() => setLang("en"));
    expect(container.textContent).toBe("Save");
    unmount();
  });
});
