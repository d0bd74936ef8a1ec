import type { TokenSpeed } from "./context";
import { tokenWeight } from "./sideLogic";

// Tokens per second of each running turn, counted from the streamed text since the round began.
// `onChange` runs whenever a speed appears, changes or goes.
export function createTokenSpeed(onChange: () => void, now: () => number = () => performance.now()): TokenSpeed {
  const counters = new Map<string, { start: number; tokens: number }>();
  const speeds = new Map<string, number>();
  return {
    restart(session) {
      counters.set(session, { start: now(), tokens: 0 });
    },
    add(session, text) {
      const c = counters.get(session);
      if (!c || !text) return;
      c.tokens += tokenWeight(text);
      const secs = (now() - c.start) / 1000;
      // Too early a rate is mostly noise.
      if (secs > 0.2) {
        speeds.set(session, c.tokens / secs);
        onChange();
      }
    },
    drop(session) {
      counters.delete(session);
      if (speeds.delete(session)) onChange();
    },
    get: (session) => speeds.get(session),
  };
}
