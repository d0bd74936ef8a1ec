// The command bridge: the one transport of the page, the command API built from the table, the
// commands the frame invokes by name, event subscriptions and the streaming chat call.
import { buildArgs, METHODS } from "./commands";
import { httpShim } from "./http";
import type { EventDelivery, Transport, Unlisten, WindowOps } from "./transport";
import { shimTransport } from "./webkit";

let current: Transport | null = null;

function pick(): Transport {
  if (typeof window !== "undefined" && window.__QAV__) return shimTransport(window.__QAV__);
  // Only the backend's UI test mode serves the page over HTTP.
  if (typeof location !== "undefined" && location.protocol.startsWith("http")) return shimTransport(httpShim());
  throw new Error("no backend transport");
}

export function transport(): Transport {
  return (current ??= pick());
}

// For tests and the gallery: puts `t` in place of the detected transport.
export function setTransport(t: Transport | null): void {
  current = t;
}

// A failure as the views show it: text as it came, anything else in its text form.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    const s = JSON.stringify(e);
    return s === undefined ? String(e) : s;
  } catch {
    return String(e);
  }
}

// Invokes a command by name; fails with the failure's text.
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport().invoke(command, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

// Subscribes `handler` to the event; completes once the subscription is in place. The
// unsubscribe removes the handler at once.
export async function listen<T = unknown>(event: string, handler: (payload: T, delivery: EventDelivery) => void): Promise<Unlisten> {
  let live = true;
  const stop = await transport().listen(event, (d) => {
    if (live) handler(d.payload as T, d);
  });
  return () => {
    if (!live) return;
    live = false;
    stop();
  };
}

export const appVersion = (): Promise<string> => transport().version();
export const convertFileSrc = (path: string): string => transport().convertFileSrc(path);
export const appWindow: WindowOps = new Proxy({} as WindowOps, {
  get: (_t, name: keyof WindowOps) => (...args: never[]) => (transport().window[name] as (...a: never[]) => unknown)(...args),
});

type Rows = typeof METHODS;
type MethodName = Rows[number][0];
type AnyMethod = (...params: any[]) => Promise<any>; // eslint-disable-line @typescript-eslint/no-explicit-any

export type StreamHandler = (payload: unknown) => void;
export type Api = Record<Exclude<MethodName, "chatStream">, AnyMethod> & {
  chatStream(sessionId: string, message: string, eventName?: string, handler?: StreamHandler, images?: string[] | null): Promise<unknown>;
};

let streams = 0;

// The stream event's name: the given one, or "chat-stream-" with the time and a counter of this
// page, so that two turns started in one millisecond never share a name.
export function streamEventName(given?: string): string {
  if (given) return given;
  streams += 1;
  return `chat-stream-${Date.now()}-${streams}`;
}

// Subscribes before it invokes, and unsubscribes when the call ends: an event that comes after
// that is not handed on.
async function chatStream(
  sessionId: string,
  message: string,
  eventName?: string,
  handler?: StreamHandler,
  images?: string[] | null,
): Promise<unknown> {
  const name = streamEventName(eventName);
  const stop = await listen(name, (payload) => handler?.(payload));
  try {
    return await invoke("chat_stream", { sessionId, message, eventName: name, images: images ?? null });
  } finally {
    stop();
  }
}

export const api: Api = Object.fromEntries(
  METHODS.map(([method, command, args]) => [
    method,
    method === "chatStream" ? chatStream : (...params: unknown[]) => invoke(command, buildArgs(args, params)),
  ]),
) as Api;
