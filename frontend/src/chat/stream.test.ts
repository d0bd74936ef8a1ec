import { describe, expect, test } from "vitest";

import type { LiveTurn } from "./context";
import { streamStep } from "./stream";

const call = { tool: "shell", params: { command: "ls" }, ok: true, result: { stdout: "a", code: 0 } };
const base: LiveTurn = {
  text: "partial answer",
  think: "so far",
  cards: [{ visible: "earlier", calls: [call] }],
};
const pendingCard = { pending: [{ tool: "shell", summary: "ls" }], visible: "" };

describe("stream payloads", () => {
  const rows: [string, LiveTurn, unknown, LiveTurn | null, unknown[]][] = [
    ["round_start empties the text only", base, { type: "round_start" }, { ...base, text: "" }, [{ kind: "speed-restart" }]],
    ["think appends to the reasoning", base, { type: "think", text: "!" }, { ...base, think: "so far!" }, [{ kind: "speed-add", text: "!" }]],
    ["think without text adds nothing", base, { type: "think" }, base, [{ kind: "speed-add", text: "" }]],
    ["delta appends to the text", base, { type: "delta", text: " more" }, { ...base, text: "partial answer more" }, [{ kind: "speed-add", text: " more" }]],
    [
      "round_tools_starting appends a pending card",
      base,
      { type: "round_tools_starting", pending: pendingCard.pending, count: 1 },
      { ...base, text: "", cards: [...base.cards, pendingCard] },
      [],
    ],
    ["round_tools_starting without pending", base, { type: "round_tools_starting" }, { ...base, text: "", cards: [...base.cards, { pending: [], visible: "" }] }, []],
    [
      "tools takes the place of the pending card",
      { ...base, cards: [...base.cards, pendingCard] },
      { type: "tools", visible: "let me look", calls: [call] },
      { ...base, text: "", cards: [...base.cards, { visible: "let me look", calls: [call] }] },
      [],
    ],
    [
      "tools without round_tools_starting appends a card",
      base,
      { type: "tools", calls: [call] },
      { ...base, text: "", cards: [...base.cards, { visible: "", calls: [call] }] },
      [],
    ],
    ["continue puts the visible text back", base, { type: "continue", visible: "kept" }, { ...base, text: "kept" }, []],
    ["continue without visible", base, { type: "continue" }, { ...base, text: "" }, []],
    ["net_retry drops text and reasoning, keeps cards", base, { type: "net_retry", attempt: 1, error: "x" }, { ...base, text: "", think: "" }, []],
    ["usage is handed on whole", base, { type: "usage", input: 5 }, base, [{ kind: "usage", usage: { type: "usage", input: 5 } }]],
    ["final with messages", base, { type: "final", messages: [{ role: "user", content: "hi" }] }, null, [{ kind: "messages", messages: [{ role: "user", content: "hi" }] }]],
    ["final without messages", base, { type: "final" }, null, []],
    ["an interrupted error", base, { type: "error", interrupted: true, error: "interrupted" }, null, [{ kind: "interrupted", error: "interrupted" }]],
    ["an error with a partial answer", base, { type: "error", error: "boom", partial: "half" }, null, [{ kind: "failed", error: "boom", partial: "half" }]],
    ["an error alone", base, { type: "error", error: "boom" }, null, [{ kind: "failed", error: "boom" }]],
    ["an unknown type is ignored", base, { type: "mystery", text: "x" }, base, []],
    ["a payload that is not an object is ignored", base, "delta", base, []],
    ["null is ignored", base, null, base, []],
  ];
  test.each(rows)("%s", (_name, live, payload, want, effects) => {
    const step = streamStep(live, payload);
    expect(step.live).toEqual(want);
    expect(step.effects).toEqual(effects);
  });

  test("tools replaces the last pending card without calls, not a finished one", () => {
    const live: LiveTurn = { text: "", think: "", cards: [pendingCard, { visible: "", calls: [call] }] };
    const step = streamStep(live, { type: "tools", visible: "v", calls: [call] });
    expect(step.live!.cards).toEqual([{ visible: "v", calls: [call] }, { visible: "", calls: [call] }]);
  });
});
