// The transport over the shim that the backend gives the page as window.__QAV__: invoke and
// listen, the address of a local file, and the window's operations under the reserved names
// "app:…" and "window:…" with its notifications as events of such names.
import type { DragDropEvent, Monitor, Position, Size, Transport, Unlisten, WindowOps } from "./transport";

export interface Shim {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Unlisten | Promise<Unlisten>;
  assetUrl(path: string): string;
}

declare global {
  interface Window {
    __QAV__?: Shim;
  }
}

export function shimTransport(shim: Shim): Transport {
  let ids = 0;
  const listen: Transport["listen"] = async (event, handler) => {
    const id = ++ids;
    return shim.listen(event, (e) => handler({ event: e.event, id, payload: e.payload }));
  };
  const call = (name: string, args: Record<string, unknown> = {}) => shim.invoke(name, args);
  const on = <T>(event: string, handler: (v: T) => void) => listen(event, (d) => handler(d.payload as T));
  const window: WindowOps = {
    show: async () => void (await call("window:show")),
    minimize: async () => void (await call("window:minimize")),
    toggleMaximize: async () => void (await call("window:toggle_maximize")),
    close: async () => void (await call("window:close")),
    isMaximized: async () => (await call("window:is_maximized")) as boolean,
    outerPosition: async () => (await call("window:outer_position")) as Position,
    outerSize: async () => (await call("window:outer_size")) as Size,
    currentMonitor: async () => (await call("window:current_monitor")) as Monitor | null,
    primaryMonitor: async () => (await call("window:primary_monitor")) as Monitor | null,
    setPosition: async ({ x, y }) => void (await call("window:set_position", { x, y })),
    setTranslucent: async (translucent) => void (await call("window:set_translucent", { translucent })),
    onMoved: (h) => on<Position>("window:moved", h),
    onFocusChanged: (h) => on<boolean>("window:focus", h),
    onDragDropEvent: (h) => on<DragDropEvent>("window:file-drop", h),
  };
  return {
    invoke: (command, args) => shim.invoke(command, args),
    listen,
    version: async () => (await call("app:version")) as string,
    convertFileSrc: (path) => shim.assetUrl(path),
    window,
  };
}
