import { expect, test } from "vitest";
import { createTokenSpeed } from "./tokenSpeed";

test("speed: counted after the round starts, only after 0.2 s, dropped with the turn", () => {
  let clock = 1000;
  let changes = 0;
  const speed = createTokenSpeed(() => changes++, () => clock);
  speed.add("s", "ignored before any round");
  expect(speed.get("s")).toBeUndefined();
  speed.restart("s");
  clock += 100;
  speed.add("s", "你好ab");
  expect(speed.get("s")).toBeUndefined();
  clock += 400; // 0.5 s since the start, 2.5 + 2.5 tokens
  speed.add("s", "你好ab");
  expect(speed.get("s")).toBe(10);
  expect(speed.get("other")).toBeUndefined();
  speed.drop("s");
  expect(speed.get("s")).toBeUndefined();
  expect(changes).toBe(2);
});
