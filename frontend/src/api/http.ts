// The transport of pages served by the backend's UI test mode (browser suites only): commands
// go to POST /__qav/invoke, events come from one event stream at /__qav/events, window
// operations go to POST /__qav/window. The session token travels as the server's cookie.
import { Listeners } from "./transport";
import type { DragDropEvent, EventDelivery, Position, Transport, WindowOps } from "./transport";

type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };

export function httpTransport(base = ""): Transport {
  const events = new Listeners<EventDelivery>();
  const shell = new Listeners<unknown>();
  let stream: EventSource | null = null;
  let ready: Promise<void> | null = null;

  // One stream for the page; it counts as open once the server has sent its "ready" item,
  // which it does after subscribing the stream to every event.
  const open = (): Promise<void> => {
    if (ready) return ready;
    ready = new Promise((resolve) => {
      stream = new EventSource(`${base}/__qav/events`);
      stream.addEventListener("ready", () => resolve());
      stream.onmessage = (m) => {
        const [name, payload] = JSON.parse(m.data) as [string, unknown];
        events.emit(name, (id) => ({ event: name, id, payload }));
      };
      stream.addEventListener("shell", (m) => {
        const { kind, payload } = JSON.parse((m as MessageEvent).data) as { kind: string; payload: unknown };
        shell.emit(kind, () => payload);
      });
    });
    return ready;
  };

  const post = async (path: string, body: unknown): Promise<unknown> => {
    const res = await fetch(`${base}${path}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
      credentials: "same-origin",
    });
    if (!res.ok) throw `HTTP ${res.status}: ${await res.text()}`;
    const answer = (await res.json()) as Answer;
    if (!answer.ok) throw answer.error;
    return answer.value;
  };
  const win = (op: string, args: Record<string, unknown> = {}) => post("/__qav/window", { op, args });
  const onShell = async <T>(kind: string, handler: (v: T) => void) => {
    await open();
    return shell.add(kind, (v) => handler(v as T)).remove;
  };

  const window: WindowOps = {
    show: async () => void (await win("show")),
    minimize: async () => void (await win("minimize")),
    toggleMaximize: async () => void (await win("toggleMaximize")),
    close: async () => void (await win("close")),
    isMaximized: async () => (await win("isMaximized")) as boolean,
    outerPosition: async () => (await win("outerPosition")) as Position,
    outerSize: async () => (await win("outerSize")) as { width: number; height: number },
    currentMonitor: async () => (await win("currentMonitor")) as never,
    primaryMonitor: async () => (await win("primaryMonitor")) as never,
    setPosition: async (p) => void (await win("setPosition", { x: p.x, y: p.y })),
    onMoved: (h) => onShell<Position>("moved", h),
    onFocusChanged: (h) => onShell<boolean>("focus", h),
    onDragDropEvent: (h) => onShell<DragDropEvent>("drag", h),
  };

  return {
    invoke: (command, args) => post("/__qav/invoke", { cmd: command, args }),
    listen: async (event, handler) => {
      await open();
      return events.add(event, handler).remove;
    },
    version: async () => (await (await fetch(`${base}/__qav/version`, { credentials: "same-origin" })).json()) as string,
    convertFileSrc: (path) => `${base}/__qav/file?path=${encodeURIComponent(path)}`,
    window,
  };
}
