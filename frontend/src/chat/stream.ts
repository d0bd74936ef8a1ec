// What one payload of a turn's stream does to that session's live turn, as a pure step: the new
// live turn (null once the turn has ended) and what the view must do besides.
import type { LiveCard, LiveTurn, Usage } from "./context";
import type { MessageEntry } from "./Message";

export type StreamEffect =
  | { kind: "speed-restart" }
  | { kind: "speed-add"; text: string }
  | { kind: "usage"; usage: Usage }
  | { kind: "messages"; messages: MessageEntry[] }
  | { kind: "interrupted"; error: string }
  | { kind: "failed"; partial?: string; error: string };

export interface StreamStep {
  live: LiveTurn | null;
  effects: StreamEffect[];
}

export const emptyLive = (): LiveTurn => ({ text: "", think: "", cards: [] });

const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function streamStep(live: LiveTurn, payload: unknown): StreamStep {
  const same: StreamStep = { live, effects: [] };
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return same;
  const p = payload as Record<string, unknown>;
  switch (p.type) {
    case "round_start":
      return { live: { ...live, text: "" }, effects: [{ kind: "speed-restart" }] };
    case "think": {
      const t = text(p.text);
      return { live: { ...live, think: live.think + t }, effects: [{ kind: "speed-add", text: t }] };
    }
    case "delta": {
      const t = text(p.text);
      return { live: { ...live, text: live.text + t }, effects: [{ kind: "speed-add", text: t }] };
    }
    case "round_tools_starting": {
      const card: LiveCard = { pending: list(p.pending), visible: "" };
      return { live: { ...live, text: "", cards: [...live.cards, card] }, effects: [] };
    }
    case "tools": {
      const card: LiveCard = { visible: text(p.visible), calls: list(p.calls) };
      const cards = [...live.cards];
      let at = -1;
      for (let i = cards.length - 1; i >= 0; i--) {
        if (cards[i].pending && !cards[i].calls) {
          at = i;
          break;
        }
      }
      if (at >= 0) cards[at] = card;
      else cards.push(card);
      return { live: { ...live, text: "", cards }, effects: [] };
    }
    case "continue":
      return { live: { ...live, text: text(p.visible) }, effects: [] };
    case "net_retry":
      return { live: { ...live, text: "", think: "" }, effects: [] };
    case "usage":
      return { live, effects: [{ kind: "usage", usage: p }] };
    case "final":
      return { live: null, effects: Array.isArray(p.messages) ? [{ kind: "messages", messages: p.messages as MessageEntry[] }] : [] };
    case "error":
      if (p.interrupted === true) return { live: null, effects: [{ kind: "interrupted", error: text(p.error) }] };
      return {
        live: null,
        effects: [{ kind: "failed", error: text(p.error), ...(p.partial !== undefined && p.partial !== null ? { partial: text(p.partial) } : {}) }],
      };
    default:
      return same;
  }
}
