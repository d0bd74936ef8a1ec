// The shim of pages served by the backend's UI test mode (browser suites only): commands and
// the window's reserved operations go to POST /__qav/invoke, events come from one event stream
// at /__qav/events, local files from /__qav/asset/. The session token travels as the server's
// cookie.
import { Listeners } from "./transport";
import type { Shim } from "./webkit";

type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };
type Delivery = { event: string; payload: unknown };

export function httpShim(base = ""): Shim {
  const events = new Listeners<Delivery>();
  let ready: Promise<void> | null = null;

  // One stream for the page; it counts as open once the server has sent its "ready" item,
  // which it does after subscribing the stream to every event. The page's root then carries
  // data-qav-events="open": a suite that makes the backend emit waits for it, as events sent
  // before it reach no one.
  const open = (): Promise<void> =>
    (ready ??= new Promise((resolve) => {
      const stream = new EventSource(`${base}/__qav/events`);
      stream.addEventListener("ready", () => {
        resolve();
        if (typeof document !== "undefined") document.documentElement.dataset.qavEvents = "open";
      });
      stream.onmessage = (m) => {
        const [event, payload] = JSON.parse(m.data) as [string, unknown];
        events.emit(event, () => ({ event, payload }));
      };
    }));
  // Opened with the first command rather than the first subscription: the views' start-up
  // commands would otherwise take every connection the browser allows a host, and the stream
  // would wait behind them, slow ones included.
  if (typeof EventSource === "function") void open();

  return {
    invoke: async (command, args = {}) => {
      const res = await fetch(`${base}/__qav/invoke`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ cmd: command, args }),
        credentials: "same-origin",
      });
      if (!res.ok) throw `HTTP ${res.status}: ${await res.text()}`;
      const answer = (await res.json()) as Answer;
      if (!answer.ok) throw answer.error;
      return answer.value;
    },
    listen: async (event, handler) => {
      await open();
      return events.add(event, handler).remove;
    },
    assetUrl: (path) => `${base}/__qav/asset/${encodeURIComponent(path)}`,
  };
}
