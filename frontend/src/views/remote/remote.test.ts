import { describe, expect, test } from "vitest";
import { KEY_PLACEHOLDER, PASSWORD_PLACEHOLDER, agentExamples, openaiExamples } from "./examples";
import { lanAddresses } from "./RemoteView";

describe("curl examples", () => {
  const addr = "http://[::1]:8600";
  const boxes = [openaiExamples(addr, "KEY123"), agentExamples(addr, "KEY123", "PWD456")];

  test("every line of a block but its last ends in a continuation", () => {
    for (const box of boxes)
      for (const block of box.split("\n\n")) {
        const lines = block.split("\n");
        expect(lines[0]).toMatch(/^# /);
        expect(lines[1]).toMatch(/^curl /);
        lines.slice(0, -1).forEach((l) => expect(l.endsWith(" \\")).toBe(true));
        expect(lines.at(-1)!.endsWith("\\")).toBe(false);
      }
  });

  test("bodies are compact JSON in single quotes, secrets where the headers go", () => {
    const [first, second] = boxes;
    expect(first).toContain(`curl ${addr}/v1/models \\\n  -H "Authorization: Bearer KEY123"`);
    expect(first).toContain(`-d '{"model":"qav","messages":[{"role":"user","content":"你好"}]}'`);
    expect(second).toContain(`# 健康检查（无需认证） \\\ncurl ${addr}/api/health\n\n`);
    expect(second).toContain(`-H "X-Access-Password: PWD456"`);
    expect(second).toContain(`-d '{"params":{}}'`);
  });

  test("placeholders leave no secret in the text", () => {
    const text = openaiExamples(addr, KEY_PLACEHOLDER) + agentExamples(addr, KEY_PLACEHOLDER, PASSWORD_PLACEHOLDER);
    expect(text).toContain(KEY_PLACEHOLDER);
    expect(text).toContain(PASSWORD_PLACEHOLDER);
  });
});

test.each([
  [{ methods: { lan: [] }, addrs: { lan: ["192.168.1.5"] }, port: 8600 }, ["http://192.168.1.5:8600"]],
  [{ methods: { lan: ["http://10.0.0.2:8600"] }, addrs: { lan: ["192.168.1.5"] }, port: 8600 }, ["http://10.0.0.2:8600"]],
  [{ port: 8600 }, []],
])("LAN addresses of %j", (payload, want) => {
  expect(lanAddresses(payload)).toEqual(want);
});
