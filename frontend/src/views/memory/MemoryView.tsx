// The memory view: long-term memories, active goals and unfinished to-do items, polled every
// 3 s and when the window gains focus; memories are added by hand, and memories, goals and
// to-do items deleted.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { api, appWindow, errorText } from "../../api";
import type { ViewProps } from "../../frame/views";
import { t, useLang } from "../../i18n";
import { ChipIcon, PlusIcon } from "../../theme/icons";
import { useChangedAnswers } from "../audit/poll";
import { DeleteButton, keepListed, SelectRow } from "./parts";

export const POLL_MS = 3000;

export interface Memory {
  id: string;
  ts: string;
  kind: string;
  content: string;
  source: string;
}
export interface Goal {
  id: string;
  status: string;
  session_id?: string | null;
  updated_ts?: string;
  ts: string;
  title: string;
  detail?: string;
}
export interface Todo {
  id: string;
  status: string;
  session_id?: string | null;
  ts: string;
  content: string;
}

function SessionChip({ id, titles }: { id: string | null | undefined; titles: ReadonlyMap<string, string> }) {
  if (!id) return null;
  const text = titles.get(id) || id;
  return (
    <span className="chip max-w-40 justify-start" title={text} data-session-chip>
      <span className="truncate">{text}</span>
    </span>
  );
}

function ItemCard({ chips, time, children, onDelete, busy }: { chips: ReactNode; time: string; children: ReactNode; onDelete: () => void; busy: boolean }) {
  return (
    <div className="card flex items-start gap-3 py-3">
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          {chips}
          <span className="text-xs text-neutral-600 dark:text-neutral-400">{time}</span>
        </div>
        {children}
      </div>
      <DeleteButton label={t("common.delete")} disabled={busy} onClick={onDelete} />
    </div>
  );
}

function todoChip(status: string) {
  if (status === "in_progress") return <span className="chip">{t("memory.todoInProgress")}</span>;
  if (status === "pending")
    return <span className="chip border-neutral-400 text-neutral-500 dark:border-neutral-600 dark:text-neutral-400">{t("memory.todoPending")}</span>;
  return <span className="chip">{status}</span>;
}

export default function MemoryView({ onStats }: ViewProps) {
  useLang();
  const [memories, setMemories] = useState<Memory[]>([]);
  const [goals, setGoals] = useState<Goal[]>([]);
  const [todos, setTodos] = useState<Todo[]>([]);
  const [titles, setTitles] = useState<ReadonlyMap<string, string>>(new Map());
  const [draft, setDraft] = useState("");
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);

  const loadMemories = useChangedAnswers(
    () => api.listMemories() as Promise<{ memories?: Memory[] } | null>,
    (a) => {
      const list = a?.memories ?? [];
      setMemories(list);
      setSelected((sel) => keepListed(sel, list));
    },
  );
  const loadGoals = useChangedAnswers(
    () => api.listGoals() as Promise<{ goals?: Goal[] } | null>,
    (a) => setGoals(a?.goals ?? []),
  );
  const loadTodos = useChangedAnswers(
    () => api.listTodos() as Promise<{ todos?: Todo[] } | null>,
    (a) => setTodos(a?.todos ?? []),
  );
  const loadSessions = useChangedAnswers(
    () => api.listSessions() as Promise<{ sessions?: { id: string; title?: string }[] } | null>,
    (a) => setTitles(new Map((a?.sessions ?? []).map((s) => [s.id, s.title ?? ""]))),
  );
  // Four requests at once; each answer replaces its own list whenever it comes.
  const refresh = () => {
    loadMemories();
    loadGoals();
    loadTodos();
    loadSessions();
  };

  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, POLL_MS);
    let gone = false;
    const stop = appWindow.onFocusChanged((focused) => {
      if (focused && !gone) refresh();
    });
    stop.catch(() => {});
    return () => {
      gone = true;
      clearInterval(timer);
      stop.then(
        (off) => off(),
        () => {},
      );
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const changed = () => {
    refresh();
    onStats();
  };

  const add = () => {
    if (!draft.trim()) return;
    setError("");
    api.addMemory(draft).then(
      () => {
        setDraft("");
        changed();
      },
      (e: unknown) => setError(errorText(e)),
    );
  };

  // One deletion at a time: the busy flag holds the delete buttons until it ends.
  const deletion = (run: () => Promise<unknown>, after?: () => void) => {
    setBusy(true);
    setError("");
    run()
      .then(
        () => {
          after?.();
          changed();
        },
        (e: unknown) => setError(errorText(e)),
      )
      .finally(() => setBusy(false));
  };

  const activeGoals = useMemo(() => goals.filter((g) => g.status === "active"), [goals]);
  const openTodos = useMemo(() => todos.filter((x) => x.status !== "completed"), [todos]);
  const allSelected = memories.length > 0 && memories.every((m) => selected.has(m.id));

  const toggle = (id: string) =>
    setSelected((sel) => {
      const next = new Set(sel);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const toggleAll = () => setSelected(allSelected ? new Set() : new Set(memories.map((m) => m.id)));

  return (
    <div className="h-full overflow-y-auto" data-view="memory">
      <div className="mx-auto flex max-w-4xl flex-col gap-4 p-6">
        <div>
          <h1 className="text-lg font-semibold text-neutral-900 dark:text-neutral-50">{t("memory.title")}</h1>
          <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("memory.desc")}</p>
        </div>

        <section className="flex flex-col gap-2" data-testid="goals">
          <div>
            <h2 className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{t("memory.goalsTitle")}</h2>
            <p className="mt-0.5 text-xs text-neutral-600 dark:text-neutral-400">{t("memory.goalsDesc")}</p>
          </div>
          {goals.length === 0 && <div className="card py-3 text-sm text-neutral-600 dark:text-neutral-400">{t("memory.goalEmpty")}</div>}
          {activeGoals.map((g) => (
            <ItemCard
              key={g.id}
              busy={busy}
              time={g.updated_ts || g.ts}
              onDelete={() => deletion(() => api.removeGoal(g.id))}
              chips={
                <>
                  <span className="chip">{t("memory.goalActive")}</span>
                  <SessionChip id={g.session_id} titles={titles} />
                </>
              }
            >
              <div className="mt-1 text-sm font-medium text-neutral-800 dark:text-neutral-100" data-goal={g.id}>
                {g.title}
              </div>
              {g.detail && <div className="mt-0.5 text-xs text-neutral-600 dark:text-neutral-400">{g.detail}</div>}
            </ItemCard>
          ))}
        </section>

        {openTodos.length > 0 && (
          <section className="flex flex-col gap-2" data-testid="todos">
            <h2 className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{t("memory.todosTitle")}</h2>
            {openTodos.map((x) => (
              <ItemCard
                key={x.id}
                busy={busy}
                time={x.ts}
                onDelete={() => deletion(() => api.removeTodo(x.id))}
                chips={
                  <>
                    {todoChip(x.status)}
                    <SessionChip id={x.session_id} titles={titles} />
                  </>
                }
              >
                <div className="mt-1 text-sm text-neutral-800 dark:text-neutral-100" data-todo={x.id}>
                  {x.content}
                </div>
              </ItemCard>
            ))}
          </section>
        )}

        <hr className="border-neutral-200 dark:border-neutral-800" />

        <div className="card flex items-center gap-3 py-3">
          <input
            className="field"
            value={draft}
            placeholder={t("memory.placeholder")}
            aria-label={t("memory.placeholder")}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.nativeEvent.isComposing) add();
            }}
          />
          <button type="button" className="pill pill-hover shrink-0" disabled={!draft.trim()} onClick={add}>
            <PlusIcon size={14} />
            {t("common.add")}
          </button>
        </div>

        {error && (
          <div className="text-sm text-red-700 dark:text-red-400" role="alert">
            {error}
          </div>
        )}

        {memories.length > 0 && (
          <SelectRow
            all={allSelected}
            count={selected.size}
            busy={busy}
            onToggleAll={toggleAll}
            onDeleteSelected={() => {
              if (selected.size === 0) return;
              deletion(() => api.deleteMemories([...selected]), () => setSelected(new Set()));
            }}
          />
        )}

        <div className="flex flex-col gap-2" data-testid="memories">
          {memories.map((m) => (
            <div key={m.id} className="card flex items-start gap-3 py-3" data-memory={m.id}>
              <input
                type="checkbox"
                className="mt-1 size-4 accent-(--accent)"
                checked={selected.has(m.id)}
                aria-label={m.content}
                onChange={() => toggle(m.id)}
              />
              <div className="min-w-0 flex-1">
                <div className="flex flex-wrap items-center gap-2">
                  {m.kind === "summary" ? (
                    <span className="chip accent-solid">{t("memory.chipSummary")}</span>
                  ) : (
                    <span className="chip">{t("memory.chipRaw")}</span>
                  )}
                  <span className="text-xs text-neutral-600 dark:text-neutral-400">{`${m.ts} · ${m.source}`}</span>
                </div>
                <div className="mt-1 text-sm break-words whitespace-pre-wrap text-neutral-800 dark:text-neutral-100">{m.content}</div>
              </div>
              <DeleteButton label={t("common.delete")} disabled={busy} onClick={() => deletion(() => api.deleteMemories([m.id]))} />
            </div>
          ))}
          {memories.length === 0 && (
            <div className="card flex items-center gap-3 py-4 text-sm text-neutral-600 dark:text-neutral-400">
              <ChipIcon size={20} />
              {t("memory.empty")}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

