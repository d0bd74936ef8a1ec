import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";

import { textBlocks } from "./blocks";
import { fenceBareDiagrams } from "./fence";
import { formattedNodes } from "./markdown";

afterEach(cleanup);

describe("where a text is cut", () => {
  test.each([
    ["one paragraph", "a\nb", ["a\nb"], ["a\nb"]],
    ["after a blank line", "a\n\nb", ["a\n\n", "b"], ["a\n\n", "b"]],
    ["blank lines in a row", "a\n\n\nb", ["a\n\n\n", "b"], ["a\n\n\n", "b"]],
    ["not inside a code fence", "```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```\n\n", "z"], ["```\nx\n\ny\n```\n\n", "z"]],
    ["a fence line with an info string closes nothing", "```\n```js\n\nx\n```\n\ny", ["```\n```js\n\nx\n```\n\n", "y"], ["```\n```js\n\nx\n```\n\n", "y"]],
    ["a longer fence holds shorter ones", "````\n```\n\nx\n````\n\ny", ["````\n```\n\nx\n````\n\n", "y"], ["````\n```\n\nx\n````\n\n", "y"]],
    ["not inside a math block", "$$\nx\n\ny\n$$\n\nz", ["$$\nx\n\ny\n$$\n\n", "z"], ["$$\nx\n\ny\n$$\n\n", "z"]],
    ["an open fence keeps the rest", "t\n\n```py\na\n\nb", ["t\n\n", "```py\na\n\nb"], ["t\n\n", "```py\na\n\nb"]],
    ["not before a list item or an indented line", "- a\n\n- b\n\n    c\n\nd", ["- a\n\n- b\n\n    c\n\n", "d"], ["- a\n\n- b\n\n    c\n\n", "d"]],
    ["not while an element is open", "a <b>bold\n\nstill\n\nend</b> x\n\nz", ["a <b>bold\n\nstill\n\nend</b> x\n\n", "z"], ["a <b>bold\n\n", "still\n\n", "end</b> x\n\n", "z"]],
    ["a void element closes itself", "a<br>b\n\nc", ["a<br>b\n\n", "c"], ["a<br>b\n\n", "c"]],
    ["a tag in a code span is text", "`<div>`\n\nc", ["`<div>`\n\n", "c"], ["`<div>`\n\n", "c"]],
    ["not after an HTML block", "x\n\n<details>\n\ny\n\n</details>\n\nz", ["x\n\n", "<details>\n\ny\n\n</details>\n\nz"], ["x\n\n", "<details>\n\n", "y\n\n", "</details>\n\n", "z"]],
    ["not at all with a link definition", "see [x]\n\n[x]: https://example.com", ["see [x]\n\n[x]: https://example.com"], ["see [x]\n\n", "[x]: https://example.com"]],
  ])("%s", (_name, text, whole, live) => {
    expect(textBlocks(text)).toEqual(whole);
    expect(textBlocks(text, true)).toEqual(live);
  });
});

// Drawn piece by piece, a text gives what it gives drawn whole.
describe("pieces draw what the whole text draws", () => {
  const html = (nodes: React.ReactNode) => render(<div className="md">{nodes}</div>).container.innerHTML.replace(/>\s+</g, "><");
  test.each([
    ["an everyday answer", "# Title\n\nSome **bold** and `code` and $x^2$.\nA hard break.\n\n## Steps\n\n1. one\n2. two\n\nThen:\n\n- a\n\n- b\n  still b\n\n  b again\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n| h | i |\n| - | - |\n| 1 | 2 |\n\n> quoted\n\n> again\n\n---\n\n    indented code\n\n    more\n\nThe end."],
    ["math blocks with blank lines", "before\n\n$$\na\n\nb\n$$\n\nafter $y$"],
    ["a bare diagram with a blank line", "graph TD\nA --> B\n\nB --> C\n\nsaid"],
    ["a list going on after a paragraph", "1. a\n\ntext\n\n2. b\n\n3. c"],
    ["inline HTML, closed and open", "a <kbd>k</kbd> b\n\nc <b>bold\n\nd\n\ne</b> f\n\ng"],
    ["an HTML block", "<div>\n\ninside\n\n</div>\n\nafter"],
    ["footnotes and definitions", "a[^1] and [ref]\n\n[^1]: note\n\n[ref]: https://example.com\n\nend"],
  ])("%s", (_name, text) => {
    const fenced = fenceBareDiagrams(text);
    const pieces = textBlocks(fenced);
    expect(pieces.join("")).toBe(fenced);
    expect(html(pieces.map((p, i) => <div key={i} className="contents">{formattedNodes(p, false)}</div>)).replace(/<div class="contents">|<\/div>(?=<div class="contents">|<\/div>$)/g, ""))
      .toBe(html(formattedNodes(fenced, false)));
  });

  test("an everyday answer is cut", () => {
    expect(textBlocks("# T\n\npara\n\n```\nx\n```\n\n- a\n\nend")).toHaveLength(4);
  });
});
