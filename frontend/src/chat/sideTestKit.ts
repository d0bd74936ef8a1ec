// A backend and a chat state for the side pieces' unit tests.
import { vi } from "vitest";
import { setTransport } from "../api/bridge";
import type { Transport } from "../api/transport";
import type { ChatContextValue } from "./context";

// Answers each call from `answer(cmd, args)` and records it.
export function backend(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  setTransport({
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
    listen: async () => () => {},
  } as unknown as Transport);
  return calls;
}

export function chat(over: Partial<ChatContextValue>): ChatContextValue {
  return {
    visible: true,
    sessions: [],
    currentId: "",
    messages: [],
    running: {},
    live: null,
    usage: null,
    speed: { restart() {}, add() {}, drop() {}, get: () => undefined },
    speedTick: 0,
    refreshSessions: vi.fn(async () => null),
    selectSession: vi.fn(),
    setCurrentId: vi.fn(),
    setMessages: vi.fn(),
    onStats: vi.fn(),
    showComposerError: vi.fn(),
    ...over,
  };
}

