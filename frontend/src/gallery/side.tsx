// The pieces around the chat view (sessions sidebar, meter, approvals, sub-agents, plan, shell
// jobs) against the real backend, with a small stand-in for the chat view's shared state:
// sessions polled every 5 s, the current session's messages, `sessions-updated` and
// `chat-usage`. gallery.html?page=side; `window.qavSide` lets a suite start turns.
import { StrictMode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { api, invoke, useBackendEvent } from "../api";
import { t } from "../i18n";
import { startTheme } from "../theme/store";
import { ChatContext, type ChatContextValue, type ListSessionsAnswer, type SessionSummary, type Usage } from "../chat/context";
import type { MessageEntry } from "../chat/Message";
import { SessionsSidebar, useNewSessionEvent } from "../chat/SessionsSidebar";
import { ContextMeter, ContextPreviewButton } from "../chat/ContextMeter";
import { ApprovalCards, ApprovalModeButton, DelegateButton, PlanButton, SubagentStrip } from "../chat/Agents";
import { ShellJobsButton } from "../chat/ShellJobs";
import { createTokenSpeed } from "../chat/tokenSpeed";

startTheme();

declare global {
  interface Window {
    qavSide?: {
      send(text: string): Promise<unknown>;
      current(): string;
      // One sessions poll, resolved once its answer is drawn; and the same call alone.
      poll(): Promise<void>;
      bare(): Promise<unknown>;
    };
  }
}

function Side() {
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [currentId, setCurrent] = useState("");
  const [messages, setMessages] = useState<MessageEntry[]>([]);
  const [running, setRunning] = useState<Record<string, boolean>>({});
  const [usage, setUsage] = useState<Record<string, Usage>>({});
  const [speedTick, setSpeedTick] = useState(0);
  const [error, setError] = useState("");
  const speed = useMemo(() => createTokenSpeed(() => setSpeedTick((n) => n + 1)), []);
  const cur = useRef(currentId);
  cur.current = currentId;

  const refreshSessions = useCallback(async () => {
    try {
      const a = (await api.listSessions()) as ListSessionsAnswer;
      setSessions(a?.sessions ?? []);
      if (!cur.current && a?.active) setCurrent(a.active);
      return a;
    } catch {
      return null;
    }
  }, []);
  const load = useCallback((id: string) => {
    api.getSession(id).then(
      (a) => setMessages(((a as { messages?: MessageEntry[] })?.messages ?? []) as MessageEntry[]),
      () => setMessages([]),
    );
  }, []);

  useEffect(() => {
    void refreshSessions();
    const timer = setInterval(() => void refreshSessions(), 5000);
    return () => clearInterval(timer);
  }, [refreshSessions]);
  useEffect(() => {
    if (currentId) load(currentId);
  }, [currentId, load]);
  useBackendEvent<unknown>("sessions-updated", (id) => {
    void refreshSessions();
    if (typeof id === "string" && id && id === cur.current) load(id);
  });
  useBackendEvent<{ session?: string; usage?: Usage }>("chat-usage", (p) => {
    if (p?.session && p.usage) setUsage((u) => ({ ...u, [p.session!]: { ...p.usage, type: "usage" } }));
  });

  // A turn as the chat view starts one, for the suites: it marks the session running and feeds
  // the token speed.
  const send = useCallback(
    async (text: string) => {
      const id = cur.current;
      setRunning((r) => ({ ...r, [id]: true }));
      try {
        return await api.chatStream(id, text, undefined, (p) => {
          const q = p as { type?: string; text?: string };
          if (q?.type === "round_start") speed.restart(id);
          else if (q?.type === "delta" || q?.type === "think") speed.add(id, q.text ?? "");
          else if (q?.type === "usage") setUsage((u) => ({ ...u, [id]: q as Usage }));
        });
      } finally {
        speed.drop(id);
        setRunning((r) => ({ ...r, [id]: false }));
        if (cur.current === id) load(id);
        void refreshSessions();
      }
    },
    [speed, load, refreshSessions],
  );
  // As the chat view does: the rail's new chat reaches it with or without the sidebar.
  useNewSessionEvent({ refreshSessions, setCurrentId: setCurrent, setMessages });
  const drawn = useRef<(() => void)[]>([]);
  useLayoutEffect(() => {
    for (const done of drawn.current.splice(0)) done();
  }, [sessions]);
  useEffect(() => {
    window.qavSide = {
      send,
      current: () => cur.current,
      poll: () =>
        new Promise<void>((done) => {
          drawn.current.push(done);
          void refreshSessions();
        }),
      bare: () => invoke("list_sessions"),
    };
  }, [send, refreshSessions]);

  const value: ChatContextValue = {
    visible: true,
    sessions,
    currentId,
    messages,
    running,
    live: null,
    usage: usage[currentId] ?? null,
    speed,
    speedTick,
    refreshSessions,
    selectSession: (id) => {
      if (id === cur.current) return;
      setCurrent(id);
      api.setActiveSession(id).catch(() => {});
    },
    setCurrentId: setCurrent,
    setMessages,
    onStats: () => {},
    showComposerError: setError,
  };
  return (
    <ChatContext.Provider value={value}>
      <div className="flex h-screen">
        <SessionsSidebar />
        <main className="flex min-w-0 flex-1 flex-col">
          <div data-testid="messages" className="min-h-0 flex-1 overflow-y-auto p-3 text-sm">
            {messages.map((m, i) =>
              m.role === "system" ? (
                <div key={i} data-testid="compressed-divider" className="my-2 border-t pt-1 text-center text-xs opacity-60" title={m.content}>
                  {t("chat.compressedDivider")}
                </div>
              ) : (
                <div key={i} data-role={m.role} className="my-1 truncate">
                  <b>{m.role}</b> {m.content.slice(0, 120)}
                </div>
              ),
            )}
          </div>
          <ApprovalCards />
          <SubagentStrip />
          <ContextMeter />
          {error && <div data-testid="composer-error" className="px-3 text-xs text-red-600">{error}</div>}
          <div className="flex items-center gap-1 border-t border-black/10 px-3 py-2">
            <ContextPreviewButton />
            <ApprovalModeButton />
            <DelegateButton />
            <PlanButton />
            <ShellJobsButton />
          </div>
        </main>
      </div>
    </ChatContext.Provider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Side />
  </StrictMode>,
);
