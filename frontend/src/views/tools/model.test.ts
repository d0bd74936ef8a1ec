import { beforeEach, describe, expect, test } from "vitest";

import { setLang } from "../../i18n";
import { kindChip, parsePort, pluginChips, readTestParams, scanHost, successChip, type Tool } from "./model";
import { templateFor } from "./templates";

beforeEach(() => setLang("zh"));

describe("success chip", () => {
  test.each([
    [0.8, 10, "成功 80% (10)", "green"],
    [0.79, 10, "成功 79% (10)", "grey"],
    [0.5, 2, "成功 50% (2)", "grey"],
    [0.49, 100, "成功 49% (100)", "amber"],
    [17 / 20, 20, "成功 85% (20)", "green"],
    [0.795, 200, "成功 80% (200)", "green"], // halves round up
    [0.125, 8, "成功 13% (8)", "amber"],
    [undefined, 3, "成功 0% (3)", "amber"], // a missing rate counts as 0
  ])("rate %s of %s reads %s in %s", (recent_rate, recent_n, text, tone) => {
    const chip = successChip({ id: "x", recent_rate, recent_n, avg_ms: 5, fail: 1 });
    expect(chip?.text).toBe(text);
    expect(chip?.tone).toBe(tone);
  });

  test("no statistics, or no recent outcome, shows no chip", () => {
    expect(successChip(undefined)).toBeNull();
    expect(successChip({ id: "x", recent_n: 0, recent_rate: 1 })).toBeNull();
  });

  test("the tooltip starts with the last error only when there is one", () => {
    expect(successChip({ id: "x", recent_n: 4, recent_rate: 0.5, avg_ms: 12, fail: 2, last_err: "boom" })?.title).toBe(
      "最近错误: boom · 平均耗时: 12ms · 失败: 2",
    );
    expect(successChip({ id: "x", recent_n: 4, recent_rate: 1, avg_ms: 7, fail: 0, last_err: "" })?.title).toBe("平均耗时: 7ms · 失败: 0");
    setLang("en");
    expect(successChip({ id: "x", recent_n: 1, recent_rate: 1, avg_ms: 7, fail: 0 })?.text).toBe("Success 100% (1)");
  });
});

describe("kind chip", () => {
  const tool = (kind: Tool["kind"]): Tool => ({ id: "t", name: "t", kind });
  test.each([
    [{ kind: "builtin" }, "内置", "accent-solid"],
    [{ kind: "remote" }, "远程", ""],
    [{ kind: "script" }, "Lua 插件", ""],
    [{ kind: "interpreter", runtime: "python3" }, "python3", "border-neutral-900 dark:border-white"],
    [{ kind: "mcp", server_id: "s" }, "MCP", ""],
    [{ kind: "other" }, "工具", ""],
    [undefined, "工具", ""],
  ])("%j reads %s", (kind, text, className) => {
    expect(kindChip(tool(kind))).toEqual({ text, className });
  });
});

describe("starter template", () => {
  test.each([
    ["py", "# 从 stdin 读取参数 JSON，把结果打印到 stdout"],
    ["js", "// 从 stdin 读取参数 JSON，把结果打印到 stdout"],
    ["php", "// 从 stdin 读取参数 JSON，把结果打印到 stdout"], // no template of its own
    ["", "// 从 stdin 读取参数 JSON，把结果打印到 stdout"],
    ["java", "public class Main"],
    ["go", "package main"],
  ])("%s starts from its template", (lang, part) => {
    expect(templateFor(lang)).toContain(part);
  });
  test("an executable runtime gets empty code; php gets exactly the js one", () => {
    expect(templateFor("exe")).toBe("");
    expect(templateFor("php")).toBe(templateFor("js"));
    expect(templateFor("toString")).toBe(templateFor("js"));
  });
});

describe("scan fields", () => {
  test.each([
    ["", 8000, 8000],
    ["0", 8000, 8000],
    ["abc", 8100, 8100],
    ["9000x", 8000, 9000],
    ["  9100", 8000, 9100],
    ["+42", 8000, 42],
    ["-5", 8000, -5], // sent as typed: the shell refuses it with its argument error
    ["70000", 8100, 70000],
  ])("port text %j (default %s) scans %s", (text, fallback, port) => {
    expect(parsePort(text, fallback)).toBe(port);
  });
  test.each([
    ["", "127.0.0.1"],
    ["   ", "127.0.0.1"],
    [" 10.0.0.2 ", "10.0.0.2"],
  ])("host %j scans %s", (text, host) => {
    expect(scanHost(text)).toBe(host);
  });
});

describe("plug-in chips and test parameters", () => {
  test("two tools, one skill and one job; no prompt chip", () => {
    expect(
      pluginChips({ id: "p", version: "1.0", tools: ["a", "b"], prompts: 0, skills: 1, memories: 0, jobs: [{ name: "backup", schedule: "daily 09:00" }] }),
    ).toEqual(["1.0", "2 工具", "1 技能", "backup · daily 09:00"]);
    expect(pluginChips({ id: "q", tools: [], prompts: 2, memories: 3 })).toEqual(["2 提示词", "3 记忆"]);
  });
  test.each([
    ["", true, {}],
    ['{ "a": 1 }', true, { a: 1 }],
    ["{ a: 1 }", false, undefined],
    ["   ", false, undefined],
  ])("test parameters %j", (text, ok, value) => {
    const r = readTestParams(text);
    expect(r.ok).toBe(ok);
    if (r.ok) expect(r.value).toEqual(value);
  });
});
