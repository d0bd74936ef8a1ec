// A transport for the unit tests of the memory, skills and audit views: commands answered by
// functions of the test, every call recorded, the window's focus notification raised by hand.
import { setTransport, type Transport } from "../../api";

export type Handler = (args: Record<string, unknown>) => unknown;

export function fakeBackend(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const focus = new Set<(f: boolean) => void>();
  const t = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `no handler for ${cmd}`;
      return h(args);
    },
    listen: async () => () => {},
    version: async () => "0.0.0",
    convertFileSrc: (p: string) => p,
    window: {
      onFocusChanged: async (h: (f: boolean) => void) => {
        focus.add(h);
        return () => focus.delete(h);
      },
    },
  } as unknown as Transport;
  setTransport(t);
  return {
    calls,
    count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length,
    focus: (f: boolean) => focus.forEach((h) => h(f)),
    focusListeners: () => focus.size,
  };
}
