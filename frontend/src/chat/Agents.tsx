// Around the composer: approval cards (all sessions), the approval-mode menu, the sub-agent
// strip, and the delegation and plan popovers of the toolbar.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, appWindow, errorText, invoke, useBackendEvent } from "../api";
import { t, useLang } from "../i18n";
import { useChat } from "./context";
import { Popover, sharedValue } from "./popover";
import {
  APPROVAL_WAIT_MS, mergeSubagent, NO_SUCH_APPROVAL, planView, subagentSeconds, type Goal, type Subagent, type Todo,
} from "./sideLogic";

// How long an expired card stays to say so, and how long a finished sub-agent stays listed.
const EXPIRED_SHOWN_MS = 3000;
const SUBAGENT_GONE_MS = 8000;
const DELEGATE_POLL_MS = 5000;
const PLAN_POLL_MS = 3000;

const ShieldIcon = () => (
  <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
    strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className="shrink-0">
    <path d="M12 3l8 3v6c0 4.4-3.4 8.2-8 9-4.6-.8-8-4.6-8-9V6z" />
  </svg>
);

// ---------------------------------------------------------------- approvals

interface Approval {
  id: string;
  tool: string;
  params: unknown;
  at: number;
  busy?: boolean;
  expiredAt?: number;
}

export function ApprovalCards() {
  useLang();
  const [cards, setCards] = useState<Approval[]>([]);

  useBackendEvent<{ id?: unknown; tool?: unknown; params?: unknown }>("tool-approval", (p) => {
    if (!p || typeof p !== "object" || typeof p.id !== "string") return;
    const id = p.id;
    setCards((old) =>
      old.some((c) => c.id === id) ? old : [...old, { id, tool: String(p.tool ?? ""), params: p.params, at: Date.now() }],
    );
  });

  // Once the backend has stopped waiting, a card would only look like it still counts.
  const hasCards = cards.length > 0;
  useEffect(() => {
    if (!hasCards) return;
    const timer = setInterval(() => {
      const now = Date.now();
      setCards((old) => {
        const next = old
          .map((c) => (c.expiredAt === undefined && now - c.at >= APPROVAL_WAIT_MS ? { ...c, expiredAt: now } : c))
          .filter((c) => c.expiredAt === undefined || now - c.expiredAt < EXPIRED_SHOWN_MS);
        return next.length === old.length && next.every((c, i) => c === old[i]) ? old : next;
      });
    }, 1000);
    return () => clearInterval(timer);
  }, [hasCards]);

  const answer = (id: string, allow: boolean) => {
    setCards((old) => old.map((c) => (c.id === id ? { ...c, busy: true } : c)));
    api.toolApprove(id, allow).then(
      () => setCards((old) => old.filter((c) => c.id !== id)),
      (e) => {
        if (errorText(e).includes(NO_SUCH_APPROVAL)) {
          setCards((old) => old.map((c) => (c.id === id ? { ...c, expiredAt: Date.now() } : c)));
          setTimeout(() => setCards((old) => old.filter((c) => c.id !== id)), EXPIRED_SHOWN_MS);
        } else setCards((old) => old.filter((c) => c.id !== id));
      },
    );
  };

  if (!cards.length) return null;
  return (
    <div className="flex flex-col gap-2 px-3 pb-2">
      {cards.map((c) => (
        <div key={c.id} data-testid="approval-card" data-approval={c.id}
          className={`rounded-xl border-2 border-amber-400 bg-amber-50/60 p-3 text-sm dark:bg-amber-900/20 ${c.expiredAt !== undefined ? "opacity-60" : ""}`}>
          <div className="mb-1.5 flex items-center gap-1.5 text-amber-700 dark:text-amber-300">
            <ShieldIcon />
            <span>{t("chat.approvalTitle")}</span>
            <span className="font-mono font-semibold">{c.tool}</span>
          </div>
          <pre className="max-h-40 overflow-auto whitespace-pre-wrap break-all rounded bg-black/5 p-2 font-mono text-xs dark:bg-white/5">
            {JSON.stringify(c.params ?? null, null, 2)}
          </pre>
          <div className="mt-2 flex items-center justify-end gap-2">
            {c.expiredAt !== undefined ? (
              <span className="text-xs font-medium text-neutral-600 dark:text-neutral-400">{t("side.approvalExpired")}</span>
            ) : (
              <>
                <button type="button" className="pill-outline pill-hover px-3 py-1 text-xs" disabled={c.busy} onClick={() => answer(c.id, false)}>
                  {t("chat.reject")}
                </button>
                <button type="button" className="pill px-3 py-1 text-xs" disabled={c.busy} onClick={() => answer(c.id, true)}>
                  {t("chat.approve")}
                </button>
              </>
            )}
          </div>
        </div>
      ))}
    </div>
  );
}

const MODES = [
  ["ask", "chat.approvalAsk"],
  ["auto", "chat.approvalAuto"],
  ["allow_all", "chat.approvalAllowAll"],
] as const;

export function ApprovalModeButton() {
  useLang();
  const [mode, setMode] = useState("allow_all");
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  // The mode the backend holds: a refused choice goes back to it.
  const stored = useRef("allow_all");
  useEffect(() => {
    api.getToolApproval().then(
      (a) => {
        const m = (a as { mode?: unknown } | null)?.mode;
        if (typeof m === "string") {
          stored.current = m;
          setMode(m);
        }
      },
      () => {},
    );
  }, []);
  const choose = (m: string) => {
    setMode(m);
    setOpen(false);
    setError("");
    api.setToolApproval(m).then(
      () => void (stored.current = m),
      (e: unknown) => {
        // The menu opens again with the stored mode and the refusal.
        setMode(stored.current);
        setError(errorText(e));
        setOpen(true);
      },
    );
  };
  return (
    <div className="relative">
      <button type="button" className={`icon-btn ${mode !== "allow_all" ? "text-amber-500" : ""}`} data-mode={mode}
        title={t("chat.approvalMode")} aria-label={t("chat.approvalMode")} onClick={() => setOpen((o) => !o)}>
        <ShieldIcon />
      </button>
      <Popover open={open} onClose={() => setOpen(false)} label={t("chat.approvalMode")} className="w-64 p-1">
        <div role="menu" aria-label={t("chat.approvalMode")}>
          {MODES.map(([m, key]) => (
            <button key={m} type="button" role="menuitem"
              className={`block w-full rounded px-2 py-1.5 text-left hover:bg-black/5 dark:hover:bg-white/5 ${m === mode ? "font-bold" : ""}`}
              onClick={() => choose(m)}>
              {t(key)}
            </button>
          ))}
        </div>
        {error && <p className="mt-1 px-2 pb-1 text-red-700 dark:text-red-400" data-testid="approval-error">{error}</p>}
      </Popover>
    </div>
  );
}

// ---------------------------------------------------------------- sub-agents

const subagents = sharedValue<Record<string, Subagent>>({});
const useSubagents = () => useSyncExternalStore(subagents.subscribe, subagents.get, subagents.get);

export function SubagentStrip() {
  useLang();
  const chat = useChat();
  const list = Object.values(useSubagents());
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const all = timers.current;
    return () => all.forEach(clearTimeout);
  }, []);

  useBackendEvent<Record<string, unknown>>("subagent-lifecycle", (p) => {
    if (p && typeof p === "object") {
      const id = p.session_id;
      subagents.set((old) => mergeSubagent(old, p));
      if (typeof id === "string" && id && (p.phase === "done" || p.phase === "error")) {
        const timer = setTimeout(() => {
          timers.current.delete(timer);
          subagents.set((old) => {
            const next = { ...old };
            delete next[id];
            return next;
          });
        }, SUBAGENT_GONE_MS);
        timers.current.add(timer);
      }
    }
    void chat.refreshSessions();
  });

  if (!list.length) return null;
  return (
    <div data-testid="subagent-strip" className="flex flex-wrap gap-1.5 px-3 pb-1.5 text-xs">
      {list.map((a) => (
        <button key={a.session_id} type="button" title={t("chat.subagentJump")} data-phase={a.phase}
          className="chip flex max-w-full items-center gap-1.5" onClick={() => chat.selectSession(a.session_id)}>
          <span className="truncate font-medium">{a.title || t("chat.subagent")}</span>
          {a.phase === "error" ? (
            <span className="text-red-700 dark:text-red-400">
              {t("chat.subagentFailed")}
              {a.error ? `：${a.error}` : ""}
            </span>
          ) : a.phase === "done" ? (
            <span className="text-emerald-700 dark:text-emerald-400">
              {t("chat.subagentDone")} · {subagentSeconds(a.ms)}s
            </span>
          ) : (
            <span>{t("chat.thinking")}</span>
          )}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------- delegation

interface Behavior {
  auto_drive?: boolean;
  tool_approval?: string;
  moderation_enabled?: boolean;
  auto_delegate?: boolean;
  compat_mode?: boolean;
  subagent_max?: number;
}

const goalsOf = (a: unknown): Goal[] | null => {
  const g = (a as { goals?: unknown } | null)?.goals;
  return Array.isArray(g) ? g : null;
};
const todosOf = (a: unknown): Todo[] | null => {
  const td = (a as { todos?: unknown } | null)?.todos;
  return Array.isArray(td) ? td : null;
};

export function DelegateButton() {
  useLang();
  const chat = useChat();
  const [open, setOpen] = useState(false);
  const [flag, setFlag] = useState(false);
  const [error, setError] = useState("");
  const [goals, setGoals] = useState<Goal[]>([]);
  const [todos, setTodos] = useState<Todo[]>([]);
  const agents = Object.values(useSubagents());

  useEffect(() => {
    api.getBehaviorSettings().then(
      (a) => setFlag((a as Behavior | null)?.auto_delegate === true),
      () => {},
    );
  }, [open, chat.visible]);

  useEffect(() => {
    if (!open) return;
    const load = () => {
      api.listGoals().then((a) => goalsOf(a) && setGoals(goalsOf(a)!), () => {});
      api.listTodos().then((a) => todosOf(a) && setTodos(todosOf(a)!), () => {});
    };
    load();
    if (!flag) return;
    const timer = setInterval(load, DELEGATE_POLL_MS);
    return () => clearInterval(timer);
  }, [open, flag]);

  const toggle = async () => {
    setError("");
    try {
      const b = ((await api.getBehaviorSettings()) ?? {}) as Behavior;
      // The blocked-word list is left out, so the stored one stays.
      await invoke("set_behavior_settings", {
        autoDrive: b.auto_drive ?? true,
        toolApproval: b.tool_approval || "ask",
        moderationEnabled: b.moderation_enabled ?? true,
        autoDelegate: !flag,
        compatMode: b.compat_mode ?? false,
        subagentMax: b.subagent_max ?? 3,
      });
      setFlag(!flag);
    } catch (e) {
      // The switch stays as stored; the refusal says why.
      setError(errorText(e));
    }
  };

  const active = goals.filter((g) => g.status === "active");
  const pending = todos.filter((td) => td.status === "pending");
  const empty = <div className="py-1 opacity-60">{t("chat.delegateAutoEmpty")}</div>;
  return (
    <div className="relative">
      <button type="button" className={`icon-btn ${open ? "accent-solid" : ""}`} title={t("chat.delegate")} aria-label={t("chat.delegate")}
        disabled={!chat.currentId} onClick={() => setOpen((o) => !o)}>
        <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
          strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <circle cx="12" cy="5" r="2.5" />
          <circle cx="5" cy="19" r="2.5" />
          <circle cx="19" cy="19" r="2.5" />
          <path d="M12 7.5v4M12 11.5l-6 5M12 11.5l6 5" />
        </svg>
      </button>
      <Popover open={open} onClose={() => setOpen(false)} label={t("chat.delegate")} className="w-80">
        <div className="flex items-center gap-2">
          <span className="flex-1 font-semibold">{t("chat.delegateAutoTitle")}</span>
          <button type="button" role="switch" aria-checked={flag} data-testid="delegate-switch"
            title={flag ? t("chat.delegateAutoPause") : t("chat.delegateAutoStart")}
            className={`relative h-4 w-7 rounded-full transition-colors ${flag ? "bg-emerald-500" : "bg-neutral-300 dark:bg-neutral-600"}`}
            onClick={() => void toggle()}>
            <span className={`absolute top-0.5 h-3 w-3 rounded-full bg-white transition-all ${flag ? "left-3.5" : "left-0.5"}`} />
          </button>
        </div>
        <p className="mt-1 opacity-70">{flag ? t("chat.delegateAutoHint") : t("chat.delegateAutoOffHint")}</p>
        {error && <p className="mt-1 text-red-700 dark:text-red-400" data-testid="delegate-error">{error}</p>}
        {flag ? (
          <>
            <div className="mt-2 font-semibold">{t("chat.delegateAutoGoals")}</div>
            {active.length
              ? active.map((g) => (
                  <div key={g.id} className="flex justify-between gap-2 py-0.5">
                    <span className="truncate">{g.title}</span>
                    <span className="shrink-0 opacity-70">
                      {pending.filter((td) => td.goal_id === g.id).length} {t("chat.delegateAutoTodos")}
                    </span>
                  </div>
                ))
              : empty}
            <div className="mt-2 font-semibold">{t("chat.delegateAutoRunning")}</div>
            {agents.length
              ? agents.map((a) => (
                  <div key={a.session_id} className="py-0.5">
                    <div className="flex items-center gap-2">
                      <span title={a.task || a.title} className={`flex-1 truncate ${a.phase === "error" ? "text-red-700 dark:text-red-400" : a.phase === "done" ? "text-emerald-700 dark:text-emerald-400" : ""}`}>
                        {a.title || t("chat.subagent")}
                      </span>
                      {a.phase === "done" ? (
                        <span className="text-emerald-600">✓</span>
                      ) : a.phase === "error" ? (
                        <span className="text-red-600">✗</span>
                      ) : (
                        <button type="button" className="icon-btn h-5 w-5" title={t("chat.stop")} aria-label={t("chat.stop")}
                          onClick={() => api.stopSubagent(a.session_id).catch((e) => console.error("stop subagent failed:", e))}>
                          ■
                        </button>
                      )}
                    </div>
                    {a.task && <div className="truncate opacity-60">{a.task}</div>}
                  </div>
                ))
              : empty}
          </>
        ) : (
          empty
        )}
      </Popover>
    </div>
  );
}

// ---------------------------------------------------------------- plan

export function PlanButton() {
  useLang();
  const { currentId } = useChat();
  const [open, setOpen] = useState(false);
  const [goals, setGoals] = useState<Goal[]>([]);
  const [todos, setTodos] = useState<Todo[]>([]);

  const load = useCallback(() => {
    api.listGoals().then((a) => goalsOf(a) && setGoals(goalsOf(a)!), () => {});
    api.listTodos().then((a) => todosOf(a) && setTodos(todosOf(a)!), () => {});
  }, []);
  useEffect(() => {
    load();
    const timer = setInterval(load, PLAN_POLL_MS);
    let stop: (() => void) | null = null;
    let gone = false;
    appWindow
      .onFocusChanged((focused) => focused && load())
      .then((un) => (gone ? un() : (stop = un)), () => {});
    return () => {
      gone = true;
      clearInterval(timer);
      stop?.();
    };
  }, [load]);

  const plan = planView(goals, todos, currentId);
  const count = plan.total > 0 ? `${plan.done}/${plan.total}` : "";
  const dot = (on: boolean, size: string) => (
    <span className={`inline-block shrink-0 rounded-full border ${size} ${on ? "border-emerald-500 bg-emerald-500" : "border-neutral-400"}`} />
  );
  return (
    <div className="relative">
      <button type="button" className={`icon-btn ${open ? "accent-solid" : plan.complete ? "text-emerald-600" : ""}`}
        title={count ? `${t("chat.plan")} ${count}` : t("chat.plan")} aria-label={t("chat.plan")} onClick={() => setOpen((o) => !o)}>
        <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
          strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M9 6h11M9 12h11M9 18h11M4 6l1 1 2-2M4 12l1 1 2-2M4 18l1 1 2-2" />
        </svg>
      </button>
      <Popover open={open} onClose={() => setOpen(false)} label={t("chat.plan")} className="w-80">
        <div className="mb-1.5 flex items-center gap-2 font-semibold">
          <span className="flex-1">{t("chat.plan")}</span>
          {count && <span data-testid="plan-count" className={plan.complete ? "text-emerald-700 dark:text-emerald-400" : "opacity-70"}>{count}</span>}
        </div>
        {plan.groups.length === 0 ? (
          <div className="opacity-60">{t("side.planEmpty")}</div>
        ) : (
          <div className="max-h-72 space-y-2 overflow-y-auto">
            {plan.groups.map((g, i) => (
              <div key={g.goal?.id ?? `loose-${i}`}>
                {g.goal && (
                  <div className="flex items-center gap-1.5 font-medium">
                    {dot(g.goal.status === "achieved", "h-2.5 w-2.5")}
                    <span>{g.goal.title}</span>
                  </div>
                )}
                {g.todos.map((td) => (
                  <div key={td.id} className={`flex items-center gap-1.5 py-0.5 ${g.goal ? "pl-4" : ""}`}>
                    {dot(td.status === "completed", "h-2 w-2")}
                    <span className={td.status === "completed" ? "opacity-60" : ""}>{td.content}</span>
                  </div>
                ))}
              </div>
            ))}
          </div>
        )}
      </Popover>
    </div>
  );
}
