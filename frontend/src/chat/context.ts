// What the chat view shares with the pieces around its list and composer (sessions sidebar,
// context meter, approvals, sub-agents, plan, background shell jobs). The chat view owns the
// state and provides it; the pieces read it with useChat().
import { createContext, useContext } from "react";
import type { ToolCall } from "./cards";
import type { MessageEntry } from "./Message";

export interface SessionSummary {
  id: string;
  title: string;
  created?: string;
  updated?: string;
  favorite?: boolean;
  color?: string;
  preview?: string;
  count?: number;
}

export interface ListSessionsAnswer {
  sessions?: SessionSummary[];
  active?: string;
}

export interface LiveCard {
  pending?: { tool: string; summary?: string }[];
  visible: string;
  calls?: ToolCall[];
}

export interface LiveTurn {
  text: string;
  think: string;
  cards: LiveCard[];
}

export type Usage = Record<string, unknown>;

// Token speed of the running turns, per session: the chat view's stream handler feeds it; the
// context meter reads it.
export interface TokenSpeed {
  restart(session: string): void;
  add(session: string, text: string): void;
  drop(session: string): void;
  get(session: string): number | undefined;
}

export interface ChatContextValue {
  visible: boolean;
  sessions: SessionSummary[];
  currentId: string;
  messages: MessageEntry[];
  running: Record<string, boolean>;
  // The current session's live turn and last usage, if any.
  live: LiveTurn | null;
  usage: Usage | null;
  speed: TokenSpeed;
  // Bumped whenever a speed changes, so readers redraw.
  speedTick: number;
  refreshSessions(): Promise<ListSessionsAnswer | null>;
  selectSession(id: string): void;
  // Sets the current id without telling the backend (after create or delete, which do that).
  setCurrentId(id: string): void;
  setMessages(messages: MessageEntry[]): void;
  onStats(): void;
  // The composer's attachment error line.
  showComposerError(text: string): void;
}

export const ChatContext = createContext<ChatContextValue | null>(null);

export function useChat(): ChatContextValue {
  const value = useContext(ChatContext);
  if (!value) throw new Error("useChat outside the chat view");
  return value;
}
