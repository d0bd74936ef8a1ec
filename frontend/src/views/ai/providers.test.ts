import { describe, expect, test } from "vitest";
import { EMPTY_FORM, PRESETS, readModelAnswer, switchProtocol } from "./providers";

describe("protocol switch", () => {
  const typed = { ...EMPTY_FORM, base_url: "https://typed.example/v1", model: "typed-model" };
  test.each([
    ["new provider: typed fields are replaced", typed, "claude", "https://api.anthropic.com", "claude-sonnet-5"],
    ["saved provider: filled fields stay", { ...typed, id: "p1" }, "claude", "https://typed.example/v1", "typed-model"],
    ["saved provider: empty fields take the default", { ...EMPTY_FORM, id: "p1" }, "gemini", "https://generativelanguage.googleapis.com", "gemini-3.7-flash"],
    ["unknown protocol: empty defaults", EMPTY_FORM, "other", "", ""],
  ])("%s", (_name, form, proto, base, model) => {
    const out = switchProtocol(form, proto);
    expect([out.protocol, out.base_url, out.model]).toEqual([proto, base, model]);
  });
});

test("twelve presets with distinct names", () => {
  expect(PRESETS).toHaveLength(12);
  expect(new Set(PRESETS.map((p) => p.name)).size).toBe(12);
});

test.each([
  [["a", "b"], ["a", "b"], null],
  [{ models: [{ id: "m", context_length: 8 }], base: "http://x/v1" }, [{ id: "m", context_length: 8 }], "http://x/v1"],
  [{ base: "http://x" }, [], "http://x"],
  [null, [], null],
])("model answer %j", (answer, models, base) => {
  expect(readModelAnswer(answer)).toEqual({ models, base });
});
