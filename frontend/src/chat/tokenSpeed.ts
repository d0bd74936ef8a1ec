import type { TokenSpeed } from "./context";

// Counts nothing yet: the meter's token speed replaces this.
export function createTokenSpeed(_onChange: () => void): TokenSpeed {
  return { restart() {}, add() {}, drop() {}, get: () => undefined };
}
