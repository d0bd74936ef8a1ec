// The desktop window's transport: the shim that the backend puts into the page as
// window.__QAV__ (invoke, listen, and where the shell offers them the window operations, the
// version and local file addresses).
import type { Transport, Unlisten, WindowOps } from "./transport";

export interface Shim {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Unlisten;
  version?: () => Promise<string> | string;
  convertFileSrc?: (path: string) => string;
  window?: Partial<Record<keyof WindowOps, (...args: unknown[]) => unknown>>;
}

declare global {
  interface Window {
    __QAV__?: Shim;
  }
}

export function webkitTransport(shim: Shim): Transport {
  let ids = 0;
  const op =
    (name: keyof WindowOps) =>
    (...args: unknown[]): Promise<never> => {
      const fn = shim.window?.[name];
      if (!fn) return Promise.reject(`window operation ${name} is not available`);
      return Promise.resolve(fn(...args)) as Promise<never>;
    };
  const window = Object.fromEntries(
    (
      [
        "show", "minimize", "toggleMaximize", "close", "isMaximized", "outerPosition", "outerSize",
        "currentMonitor", "primaryMonitor", "setPosition", "onMoved", "onFocusChanged", "onDragDropEvent",
      ] as const
    ).map((name) => [name, op(name)]),
  ) as unknown as WindowOps;
  return {
    invoke: (command, args) => shim.invoke(command, args),
    listen: async (event, handler) => {
      const id = ++ids;
      return shim.listen(event, (e) => handler({ event: e.event, id, payload: e.payload }));
    },
    version: async () => {
      if (!shim.version) throw "version is not available";
      return shim.version();
    },
    convertFileSrc: (path) =>
      shim.convertFileSrc ? shim.convertFileSrc(path) : `qav://app/__qav/file?path=${encodeURIComponent(path)}`,
    window,
  };
}
