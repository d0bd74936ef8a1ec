// The window events between the frame and the chat view (not backend events).
export const DASH_EVENT = "qav-dash";
export const NEW_SESSION_EVENT = "qav-new-session";
export const TOGGLE_MULTI_EVENT = "qav-toggle-multi";

// The chat figures of the title bar, replaced as a whole by each "qav-dash" event.
export interface Dash {
  sessions: number;
  tokens: number;
  limitK: number;
  running: boolean;
  cacheHitRate: number | null;
  cacheKnown: boolean;
  showCache: boolean;
}

export const INITIAL_DASH: Dash = {
  sessions: 0,
  tokens: 0,
  limitK: 128,
  running: false,
  cacheHitRate: null,
  cacheKnown: false,
  showCache: false,
};

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);

export function dashFrom(detail: unknown): Dash {
  const d = (detail && typeof detail === "object" ? detail : {}) as Record<string, unknown>;
  return {
    sessions: num(d.sessions, 0),
    tokens: num(d.tokens, 0),
    limitK: num(d.limitK, 128),
    running: d.running === true,
    cacheHitRate: typeof d.cacheHitRate === "number" ? d.cacheHitRate : null,
    cacheKnown: d.cacheKnown === true,
    showCache: d.showCache === true,
  };
}
