// The chat view: sessions, the shown messages, every session's running turn with its live
// display, send queue and pause flag, and the composer. Queues, pause flags, the running map and
// the in-flight set are kept twice: as state that redraws and as mirrors that handlers read and
// write at once, so a turn that ends and a send that arrives together see one queue.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, appWindow, errorText, useBackendEvent } from "../api";
import type { ViewProps } from "../frame/views";
import { t, useLang } from "../i18n";
import { useTheme } from "../theme/store";
import { ApprovalCards, ApprovalModeButton, DelegateButton, PlanButton, SubagentStrip } from "./Agents";
import { Composer, type ComposerHandle } from "./Composer";
import { syntaxWarningText, type QueuedItem } from "./compose";
import { DropIcon } from "./composerIcons";
import { loadMarkdown } from "./formatted";
import { ChatContext, type ChatContextValue, type ListSessionsAnswer, type LiveTurn, type SessionSummary, type Usage } from "./context";
import { ContextMeter, ContextPreviewButton } from "./ContextMeter";
import { MessageList } from "./MessageList";
import { FilePreview, type MessageEntry, type Preview } from "./Message";
import { SessionsSidebar, useNewSessionEvent } from "./SessionsSidebar";
import { ShellJobsButton } from "./ShellJobs";
import { emptyLive, streamStep } from "./stream";
import { createTokenSpeed } from "./tokenSpeed";

const POLL_MS = 5000;
const DEQUEUE_MS = 50;

type PerSession<T> = Record<string, T>;

// The shown messages with the session they belong to.
interface Shown {
  session: string;
  list: MessageEntry[];
}
const NONE: MessageEntry[] = [];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// State and its synchronous mirror, written together.
function useMirrored<T>(initial: T): [T, { readonly current: T }, (next: T) => void] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, ref, set];
}

// `slot`: drawn above the message list inside the view's context (the gallery's test pages).
export default function ChatView({ visible, onStats, sidebarOpen, slot }: ViewProps & { slot?: ReactNode }) {
  useLang();
  const { dark } = useTheme();
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [currentId, currentRef, setCurrent] = useMirrored("");
  // A list of another session (the one just left, until the new one's load answers) is never
  // shown: the view shows no messages then, as loading.
  const [shown, setShown] = useState<Shown>({ session: "", list: NONE });
  const loading = shown.session !== currentId;
  const messages = loading ? NONE : shown.list;
  const [running, runningRef, setRunning] = useMirrored<PerSession<boolean>>({});
  const [queues, queuesRef, setQueues] = useMirrored<PerSession<QueuedItem[]>>({});
  const [paused, pausedRef, setPaused] = useMirrored<PerSession<boolean>>({});
  const [usage, setUsage] = useState<PerSession<Usage>>({});
  const inflight = useRef(new Set<string>());
  // Live turns by session; the display follows at most once per animation frame.
  const lives = useRef(new Map<string, LiveTurn>());
  const [liveTick, setLiveTick] = useState(0);
  const frame = useRef(0);
  const [speedTick, setSpeedTick] = useState(0);
  // The counters change with every delta; readers redraw at most once per animation frame.
  const speedFrame = useRef(0);
  const speed = useMemo(
    () =>
      createTokenSpeed(() => {
        if (speedFrame.current) return;
        speedFrame.current = requestAnimationFrame(() => {
          speedFrame.current = 0;
          if (alive.current) setSpeedTick((n) => n + 1);
        });
      }),
    [],
  );
  const [preview, setPreview] = useState<Preview | null>(null);
  const [dragging, setDragging] = useState(false);
  const composer = useRef<ComposerHandle>(null);
  const statsRef = useRef(onStats);
  statsRef.current = onStats;
  const alive = useRef(true);

  const redrawLive = useCallback((session: string) => {
    if (session !== currentRef.current || frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (alive.current) setLiveTick((n) => n + 1);
    });
  }, [currentRef]);

  // Entries of the current session; during its load they stand alone until the load answers.
  const appendEntries = useCallback(
    (...entries: MessageEntry[]) =>
      setShown((s) => (s.session === currentRef.current ? { session: s.session, list: [...s.list, ...entries] } : { session: currentRef.current, list: entries })),
    [currentRef],
  );
  // Lines that only this view shows (a failed turn's failure, a stop's notice,
  // the composer's notices), by session: the store never holds them, so every read of the session
  // adds them again after its messages, until the session's next turn starts.
  const notes = useRef(new Map<string, MessageEntry[]>());
  const addNote = useCallback((session: string, ...entries: MessageEntry[]) => {
    notes.current.set(session, [...(notes.current.get(session) ?? []), ...entries].slice(-32));
    appendEntries(...entries);
  }, [appendEntries]);

  const setFor = <T,>(ref: { readonly current: PerSession<T> }, set: (v: PerSession<T>) => void, session: string, value: T | undefined) => {
    const next = { ...ref.current };
    if (value === undefined) delete next[session];
    else next[session] = value;
    set(next);
  };
  const setRunningFor = (s: string, on: boolean) => setFor(runningRef, setRunning, s, on ? true : undefined);
  const setPausedFor = (s: string, on: boolean) => setFor(pausedRef, setPaused, s, on);
  const setQueueFor = (s: string, q: QueuedItem[]) => setFor(queuesRef, setQueues, s, q.length ? q : undefined);

  const refreshSessions = useCallback(async (): Promise<ListSessionsAnswer | null> => {
    try {
      const answer = ((await api.listSessions()) ?? {}) as ListSessionsAnswer;
      if (!alive.current) return answer;
      setSessions(Array.isArray(answer.sessions) ? answer.sessions : []);
      if (!currentRef.current && answer.active) setCurrent(answer.active);
      return answer;
    } catch {
      return null;
    }
  }, [currentRef, setCurrent]);

  // Loads overlap (a slow one waits for the markdown chunk): only the latest may show its answer,
  // and a list the view takes from elsewhere (a turn's end, a compression) is later than any.
  const lastLoad = useRef(0);
  const replaceMessages = useCallback((list: MessageEntry[]) => {
    lastLoad.current++;
    setShown({ session: currentRef.current, list });
  }, [currentRef]);
  const loadMessages = useCallback((id: string) => {
    const load = ++lastLoad.current;
    const apply = (list: MessageEntry[]) => {
      // A slow answer for a session the user has left, or one a later load overtook, is dropped.
      if (!alive.current || currentRef.current !== id || load !== lastLoad.current) return;
      const kept = notes.current.get(id);
      setShown({ session: id, list: kept ? [...list, ...kept] : list });
    };
    return api.getSession(id).then(
      (a: unknown) => {
        const list = isObject(a) && Array.isArray(a.messages) ? (a.messages as MessageEntry[]) : [];
        // Answers are shown once the markdown pipeline is here, not as bare text first.
        if (!list.some((m) => m.role !== "user" && m.content?.trim())) return apply(list);
        return loadMarkdown().then(() => apply(list), () => apply(list));
      },
      () => apply([]),
    );
  }, [currentRef]);

  const selectSession = useCallback((id: string) => {
    if (id === currentRef.current) return;
    setCurrent(id);
    api.setActiveSession(id).catch(() => {});
  }, [currentRef, setCurrent]);

  // The handler of one turn's stream; `reported` notes that the turn told its end itself.
  const handlePayload = (s: string, payload: unknown, turn: { reported: boolean }) => {
    const before = lives.current.get(s) ?? emptyLive();
    const step = streamStep(before, payload);
    if (step.live === null) lives.current.delete(s);
    else if (step.live !== before) lives.current.set(s, step.live);
    if (step.live !== before) redrawLive(s);
    const current = s === currentRef.current;
    for (const e of step.effects) {
      switch (e.kind) {
        case "speed-restart":
          speed.restart(s);
          break;
        case "speed-add":
          speed.add(s, e.text);
          break;
        case "usage":
          setUsage((u) => ({ ...u, [s]: e.usage }));
          break;
        case "messages":
          turn.reported = true;
          if (current) replaceMessages(e.messages);
          break;
        case "interrupted":
          turn.reported = true;
          setPausedFor(s, true);
          // The stored session holds no trace of the stop: a notice says why the answer ends.
          if (current)
            void loadMessages(s).then(() => {
              if (e.error && currentRef.current === s) addNote(s, { role: "assistant", content: e.error });
            });
          break;
        case "failed":
          turn.reported = true;
          if (current) {
            const partial: MessageEntry[] = e.partial !== undefined ? [{ role: "assistant", content: e.partial }] : [];
            // The partial answer is stored (the payload names it only then); the failure is not.
            appendEntries(...partial);
            addNote(s, { role: "assistant", content: t("chat.callFailed") + e.error });
          }
          break;
      }
    }
  };

  const dequeueRef = useRef<(s: string) => void>(() => {});

  // `reserved`: the dequeue already holds the session in the in-flight set.
  const startTurn = (s: string, item: QueuedItem, reserved = false) => {
    if (!reserved && inflight.current.has(s)) return;
    inflight.current.add(s);
    notes.current.delete(s);
    setRunningFor(s, true);
    if (!lives.current.has(s)) lives.current.set(s, emptyLive());
    redrawLive(s);
    const turn = { reported: false };
    api
      .chatStream(s, item.composed, undefined, (p) => handlePayload(s, p, turn), item.imgData)
      .then(
        (answer: unknown) => {
          if (s === currentRef.current && isObject(answer) && Array.isArray(answer.messages)) replaceMessages(answer.messages as MessageEntry[]);
          lives.current.delete(s);
          void refreshSessions();
          statsRef.current();
        },
        (e: unknown) => {
          console.error("chat task failed:", e);
          lives.current.delete(s);
          // A turn refused before it began (busy elsewhere, session gone) said nothing itself.
          if (!turn.reported && s === currentRef.current) addNote(s, { role: "assistant", content: t("chat.callFailed") + errorText(e) });
        },
      )
      .finally(() => {
        inflight.current.delete(s);
        speed.drop(s);
        setRunningFor(s, false);
        redrawLive(s);
        dequeueRef.current(s);
      });
  };

  const dequeue = (s: string) => {
    if (pausedRef.current[s]) return;
    if (runningRef.current[s] || inflight.current.has(s)) return;
    const queue = queuesRef.current[s] ?? [];
    if (!queue.length) return;
    const [first, ...rest] = queue;
    setQueueFor(s, rest);
    // Held in flight for the pause, so that a send in between joins the queue.
    inflight.current.add(s);
    setRunningFor(s, true);
    setTimeout(() => startTurn(s, first, true), DEQUEUE_MS);
  };
  dequeueRef.current = dequeue;

  const submit = (s: string, item: QueuedItem) => {
    const current = s === currentRef.current;
    if (runningRef.current[s] || inflight.current.has(s)) {
      setQueueFor(s, [...(queuesRef.current[s] ?? []), item]);
      if (current) appendEntries({ role: "user", content: item.bubble });
      return;
    }
    if (current) appendEntries({ role: "user", content: item.bubble });
    setPausedFor(s, false);
    startTurn(s, item);
  };

  const interrupt = () => {
    const s = currentRef.current;
    if (!s) return;
    setPausedFor(s, true);
    api.chatInterrupt(s).catch(() => {});
  };

  const resume = (s: string) => {
    setPausedFor(s, false);
    dequeue(s);
  };

  // Polls and loading.
  useEffect(() => {
    alive.current = true;
    void refreshSessions();
    const timer = setInterval(() => void refreshSessions(), POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
      if (frame.current) cancelAnimationFrame(frame.current);
      if (speedFrame.current) cancelAnimationFrame(speedFrame.current);
      frame.current = 0;
      speedFrame.current = 0;
    };
  }, [refreshSessions]);

  // The markdown pipeline is fetched once the first frame is up, when the page is idle: the first
  // answer then draws formatted from its first delta, without waiting for it mid-turn and then
  // drawing everything it missed at once.
  useEffect(() => {
    let frameId = 0;
    let idleId = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const fetch = () => void loadMarkdown().catch(() => {});
    const whenIdle = () => {
      if (typeof requestIdleCallback === "function") idleId = requestIdleCallback(fetch, { timeout: 2000 });
      else timer = setTimeout(fetch, 200);
    };
    if (typeof requestAnimationFrame === "function") frameId = requestAnimationFrame(whenIdle);
    else whenIdle();
    return () => {
      if (frameId) cancelAnimationFrame(frameId);
      if (idleId) cancelIdleCallback(idleId);
      clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    if (currentId) loadMessages(currentId);
    else replaceMessages([]);
  }, [currentId, loadMessages]);

  useNewSessionEvent({ refreshSessions, setCurrentId: setCurrent, setMessages: replaceMessages });

  useBackendEvent<unknown>("sessions-updated", (p) => {
    void refreshSessions();
    if (typeof p === "string" && p && p === currentRef.current) loadMessages(p);
  });

  // Entries that tools of the current session add while it runs.
  const forCurrent = (p: unknown, field: string): Record<string, unknown> | null => {
    if (!isObject(p) || typeof p.session !== "string" || !p.session || p.session !== currentRef.current) return null;
    return p[field] === undefined || p[field] === null ? null : p;
  };
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  useBackendEvent("chat-image", (p) => {
    const e = forCurrent(p, "data_url");
    if (e) appendEntries({ role: "assistant", content: "", image: str(e.data_url), image_path: str(e.path) });
  });
  useBackendEvent("chat-video", (p) => {
    const e = forCurrent(p, "path");
    if (e) appendEntries({ role: "assistant", content: "", video: str(e.path) });
  });
  useBackendEvent("chat-mermaid", (p) => {
    const e = forCurrent(p, "code");
    if (e) appendEntries({ role: "assistant", content: "", diagram: { code: str(e.code), title: str(e.title), path: str(e.path) } });
  });
  useBackendEvent("file-preview", (p) => {
    const e = forCurrent(p, "path");
    if (e) appendEntries({ role: "assistant", content: "", preview: { path: str(e.path), kind: str(e.kind) } });
  });
  useBackendEvent("syntax-warning", (p) => {
    const e = forCurrent(p, "path");
    if (e) appendEntries({ role: "assistant", content: syntaxWarningText(str(e.path), e.error) });
  });
  useBackendEvent("chat-usage", (p) => {
    if (!isObject(p) || typeof p.session !== "string" || !p.session || !isObject(p.usage)) return;
    const session = p.session;
    setUsage((u) => ({ ...u, [session]: { ...(p.usage as Usage), type: "usage" } }));
  });

  // Files dragged over the window: an overlay, and links to the dropped paths in the composer.
  // Only while the chat is shown: a drop on another view must not fill the hidden draft.
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  useEffect(() => {
    if (!visible) setDragging(false);
  }, [visible]);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    appWindow
      .onDragDropEvent((e) => {
        if (!visibleRef.current) return;
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else if (e.type === "leave") setDragging(false);
        else if (e.type === "drop") {
          setDragging(false);
          composer.current?.insertDropped(e.paths ?? []);
        }
      })
      .then(
        (un) => (gone ? un() : (stop = un)),
        () => {},
      );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const currentRuns = !!running[currentId];
  const live = currentId ? (lives.current.get(currentId) ?? null) : null;
  const context: ChatContextValue = {
    visible,
    sessions,
    currentId,
    messages,
    running,
    live,
    usage: usage[currentId] ?? null,
    speed,
    speedTick,
    refreshSessions,
    selectSession,
    setCurrentId: setCurrent,
    setMessages: replaceMessages,
    onStats: () => statsRef.current(),
    showComposerError: (text) => composer.current?.showError(text),
  };

  return (
    <ChatContext.Provider value={context}>
      <div className="relative flex h-full min-h-0 w-full" data-chat-view>
        {sidebarOpen && <SessionsSidebar />}
        <div className="flex min-w-0 flex-1 flex-col">
          {slot}
          <MessageList messages={messages} loading={loading} live={live} liveTick={liveTick} runningHere={currentRuns} visible={visible} dark={dark} onPreview={setPreview} />
          <div className="flex shrink-0 flex-col gap-2 px-5 pb-4">
            <ContextMeter />
            <Composer
              ref={composer}
              currentId={currentId}
              busy={currentRuns}
              queue={queues[currentId] ?? []}
              paused={!!paused[currentId]}
              onSubmit={submit}
              onStop={interrupt}
              onEntry={(content) => addNote(currentRef.current, { role: "assistant", content })}
              onQueue={(q) => setQueueFor(currentRef.current, q)}
              onResume={() => resume(currentRef.current)}
              approvals={<ApprovalCards />}
              subagents={<SubagentStrip />}
              tools={{ before: [<ContextPreviewButton key="ctx" />, <ApprovalModeButton key="mode" />], after: [<PlanButton key="plan" />, <DelegateButton key="del" />, <ShellJobsButton key="jobs" />] }}
            />
          </div>
        </div>
        {dragging && (
          <div className="pointer-events-none absolute inset-0 z-40 flex flex-col items-center justify-center gap-3 rounded-2xl border-2 border-dashed border-neutral-400 bg-white/80 text-sm text-neutral-600 dark:bg-neutral-900/80 dark:text-neutral-300" data-drop-overlay>
            <DropIcon size={32} />
            {t("chat.dropHint")}
          </div>
        )}
        {preview && (
          <FilePreview preview={preview} dark={dark} onClose={() => setPreview(null)} onEdit={(text) => composer.current?.setText(text)} />
        )}
      </div>
    </ChatContext.Provider>
  );
}
