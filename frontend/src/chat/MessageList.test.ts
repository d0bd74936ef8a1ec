import { describe, expect, test } from "vitest";

import { liveBlocks } from "./MessageList";

describe("live text blocks", () => {
  test.each([
    ["one paragraph", "a\nb", ["a\nb"]],
    ["cut after a blank line", "a\n\nb", ["a\n\n", "b"]],
    ["no cut inside a code fence", "```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```\n\n", "z"]],
    ["no cut inside a math block", "$$\nx\n\ny\n$$\n\nz", ["$$\nx\n\ny\n$$\n\n", "z"]],
    ["an open fence keeps the rest", "t\n\n```py\na\n\nb", ["t\n\n", "```py\na\n\nb"]],
    ["blank lines in a row", "a\n\n\nb", ["a\n\n", "\nb"]],
  ])("%s", (_n, text, blocks) => {
    expect(liveBlocks(text)).toEqual(blocks);
    expect(liveBlocks(text).join("")).toBe(text);
  });
});
