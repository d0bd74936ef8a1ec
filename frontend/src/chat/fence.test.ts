import { describe, expect, test } from "vitest";
import { diagramCode, diagramFileName, fenceBareDiagrams } from "./fence";

const lines = (...l: string[]) => l.join("\n");

describe("fencing bare diagrams", () => {
  test.each([
    [
      "a flowchart followed by a sentence",
      lines("graph TD", "A --> B", "Then it ends."),
      lines("```mermaid", "graph TD", "A --> B", "```", "Then it ends."),
    ],
    [
      "a blank line before another message line stays in the diagram",
      lines("sequenceDiagram", "A->>B: hi", "", "B-->>A: ok"),
      lines("```mermaid", "sequenceDiagram", "A->>B: hi", "", "B-->>A: ok", "```"),
    ],
    [
      "a blank line before prose ends it, and the blank line is copied after",
      lines("pie", 'title "x"', "", "Done."),
      lines("```mermaid", "pie", 'title "x"', "```", "", "Done."),
    ],
    [
      "a header inside a fenced block is left alone",
      lines("```", "pie", "```"),
      lines("```", "pie", "```"),
    ],
    [
      "a header word that goes on is no header",
      lines("pies are nice", "graph TDX"),
      lines("pies are nice", "graph TDX"),
    ],
    [
      "a brace block takes every line up to its close, blank lines too",
      lines("erDiagram", "CUSTOMER {", "  string name", "", "  int id", "}", "Orders follow."),
      lines("```mermaid", "erDiagram", "CUSTOMER {", "  string name", "", "  int id", "}", "```", "Orders follow."),
    ],
    [
      "a fenced rest right after the bare part is merged, both fences dropped",
      lines("flowchart LR", "A --> B", "", "```", "B --> C", "```", "after"),
      lines("```mermaid", "flowchart LR", "A --> B", "B --> C", "```", "after"),
    ],
    [
      "an unclosed merged fence runs to the end",
      lines("graph LR", "```mermaid", "A --> B"),
      lines("```mermaid", "graph LR", "A --> B", "```"),
    ],
    [
      "stateDiagram-v2 counts as a header",
      lines("  stateDiagram-v2", "[*] --> Idle"),
      lines("```mermaid", "  stateDiagram-v2", "[*] --> Idle", "```"),
    ],
  ])("%s", (_name, input, expected) => {
    expect(fenceBareDiagrams(input)).toBe(expected);
  });

  test("the diagram ends after its 31st taken blank line", () => {
    const body = Array.from({ length: 40 }, () => ["", "A --> B"]).flat();
    const out = fenceBareDiagrams(lines("graph TD", ...body)).split("\n");
    const close = out.indexOf("```");
    const taken = out.slice(0, close);
    expect(taken.filter((l) => l === "")).toHaveLength(31);
    expect(taken.at(-1)).toBe("");
    // What the diagram did not take is copied as it was.
    expect(out.slice(close + 1)).toEqual(body.slice(61));
  });
});

describe("the code-block rule", () => {
  test.each([
    ["mermaid", "graph TD\nA-->B", "graph TD\nA-->B"],
    [undefined, "  sequenceDiagram\nA->>B: x\n", "sequenceDiagram\nA->>B: x"],
    ["TXT", "pie\n\"a\": 1", "pie\n\"a\": 1"],
    ["diag", "gantt", "gantt"],
    ["python", "graph TD\nA-->B", null],
    ["mermaid", "print(1)\ngraph TD", null],
    [undefined, "", null],
  ])("language %s, code %j", (lang, code, expected) => {
    expect(diagramCode(lang, code)).toBe(expected);
  });
});

test.each([
  [undefined, "diagram.svg"],
  ["", "diagram.svg"],
  ['a\\b/c:d*e?f"g<h>i|j', "a_b_c_d_e_f_g_h_i_j.svg"],
  ["流程 图", "流程 图.svg"],
])("diagram file name for %j", (title, expected) => {
  expect(diagramFileName(title)).toBe(expected);
});
