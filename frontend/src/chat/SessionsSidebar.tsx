// The sessions column at the left of the chat view (drawn while the frame's sidebar switch is on).
import { memo, useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { api } from "../api";
import { t, useLang } from "../i18n";
import { NEW_SESSION_EVENT, TOGGLE_MULTI_EVENT } from "../frame/dash";
import { imeKey } from "../theme/dialog";
import { useChat, type ChatContextValue, type SessionSummary } from "./context";
import { deleteNotices, splitDelete, swipeArms, TAG_COLORS, tagColor } from "./sideLogic";

const NOTICE_MS = 3000;

type Answer = { id?: string; active?: string } | null | undefined;

interface Swipe {
  x: number;
  y: number;
  id: string;
  armed: boolean;
}

const ChatIcon = ({ color }: { color?: string }) => (
  <svg width={15} height={15} viewBox="0 0 24 24" fill="none" stroke={color || "currentColor"} strokeWidth={1.8}
    strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className="shrink-0 opacity-80">
    <path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1.1-4.4A8 8 0 1 1 21 12z" />
  </svg>
);

const Star = ({ filled = true }: { filled?: boolean }) => (
  <svg width={13} height={13} viewBox="0 0 24 24" fill={filled ? "currentColor" : "none"} stroke="currentColor" strokeWidth={1.8}
    strokeLinejoin="round" aria-hidden="true" className="shrink-0 text-amber-500">
    <path d="M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z" />
  </svg>
);

const PulseDot = ({ title }: { title: string }) => (
  <span title={title} data-testid="running-dot" className="relative inline-flex h-2.5 w-2.5 shrink-0">
    <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-emerald-400 opacity-60" />
    <span className="relative inline-flex h-2.5 w-2.5 rounded-full bg-emerald-500" />
  </span>
);

interface RowProps {
  s: SessionSummary;
  lang: string;
  current: boolean;
  running: boolean;
  multi: boolean;
  selected: boolean;
  // The row the keyboard is on, while the list has the focus.
  active: boolean;
  renaming: string | null;
  onClick(id: string): void;
  onPress(e: ReactMouseEvent, id: string): void;
  onFavorite(s: SessionSummary): void;
  onRenameStart(s: SessionSummary): void;
  onRenameCommit(id: string, title: string | null): void;
  onDelete(id: string): void;
}

// A poll answers new objects for unchanged sessions: rows compare what they show.
function sameRow(a: RowProps, b: RowProps): boolean {
  for (const k of Object.keys(a) as (keyof RowProps)[]) if (k !== "s" && a[k] !== b[k]) return false;
  const x = a.s;
  const y = b.s;
  return x.id === y.id && x.title === y.title && x.favorite === y.favorite && x.color === y.color && x.preview === y.preview;
}

// One row; redrawn only when what it shows changes (a poll that changes nothing redraws none).
export const optionId = (id: string) => `session-option-${id}`;

const Row = memo(function Row({ s, current, running, multi, selected, active, renaming, lang: _lang, ...on }: RowProps) {
  const title = s.title || t("chat.newChat");
  const color = tagColor(s.color);
  const ring = active ? " outline-2 -outline-offset-2 outline-neutral-900 dark:outline-neutral-100" : "";
  const base = `group relative flex w-full cursor-pointer select-none items-center gap-2 overflow-hidden rounded-lg border px-2.5 py-2 text-left text-sm${ring}`;
  if (multi) {
    const tone = running
      ? "border-transparent opacity-50"
      : selected
        ? "accent-solid"
        : "border-transparent hover:bg-black/5 dark:hover:bg-white/5";
    return (
      <div role="option" id={optionId(s.id)} aria-selected={selected} data-session={s.id} className={`${base} ${tone}`} onClick={() => on.onClick(s.id)}
        title={s.preview || title}>
        {running ? (
          <PulseDot title={t("chat.skipBusy")} />
        ) : (
          <span aria-hidden="true" data-testid="check"
            className={`flex h-3.5 w-3.5 shrink-0 items-center justify-center rounded border text-[10px] ${selected ? "border-current" : "border-neutral-400"}`}>
            {selected ? "✓" : ""}
          </span>
        )}
        {!running && s.favorite && <Star />}
        <span data-testid="title" className="min-w-0 flex-1 truncate">{title}</span>
      </div>
    );
  }
  return (
    <div role="option" id={optionId(s.id)} aria-selected={current} data-session={s.id}
      className={`${base} ${current ? "accent-solid" : "border-transparent hover:bg-black/5 dark:hover:bg-white/5"}`}
      onClick={() => on.onClick(s.id)} onMouseDown={(e) => on.onPress(e, s.id)}>
      {color && <span data-testid="stripe" className="absolute inset-y-1 left-0 w-[3px] rounded-r" style={{ backgroundColor: color }} />}
      {running ? <PulseDot title={t("chat.running")} /> : <ChatIcon color={color} />}
      {s.favorite && <Star />}
      {renaming !== null ? (
        <RenameField initial={renaming} onDone={(v) => on.onRenameCommit(s.id, v)} />
      ) : (
        <span data-testid="title" className="min-w-0 flex-1 truncate" title={s.preview || title}>{title}</span>
      )}
      {renaming === null && (
        // Shown under the pointer, and for the keyboard's row so that Tab reaches them.
        <span className={`${active ? "flex" : "hidden"} shrink-0 items-center gap-0.5 group-hover:flex group-focus-within:flex`}
          onMouseDown={(e) => e.stopPropagation()}>
          <SmallButton label={s.favorite ? t("chat.favRemove") : t("chat.favAdd")} onClick={() => on.onFavorite(s)}>
            {s.favorite ? "★" : "☆"}
          </SmallButton>
          <SmallButton label={t("chat.rename")} onClick={() => on.onRenameStart(s)}>✎</SmallButton>
          <SmallButton label={t("common.delete")} onClick={() => on.onDelete(s.id)}>✕</SmallButton>
        </span>
      )}
    </div>
  );
}, sameRow);

function SmallButton({ label, onClick, children }: { label: string; onClick(): void; children: React.ReactNode }) {
  return (
    <button type="button" title={label} aria-label={label}
      className="rounded px-1 text-xs leading-5 opacity-70 hover:bg-black/10 hover:opacity-100 dark:hover:bg-white/10"
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}>
      {children}
    </button>
  );
}

function RenameField({ initial, onDone }: { initial: string; onDone(title: string | null): void }) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const finish = (v: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(v);
  };
  return (
    <input autoFocus value={text} aria-label={t("chat.rename")}
      className="field min-w-0 flex-1 px-1.5 py-0.5 text-sm"
      onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (imeKey(e.nativeEvent)) return;
        if (e.key === "Enter") finish(text);
        else if (e.key === "Escape") finish(null);
      }}
      onBlur={() => finish(text)} />
  );
}

function ColorPicker({ s, onPick, onClose }: { s: SessionSummary; onPick(color: string): void; onClose(): void }) {
  return (
    <div data-testid="color-picker" className="card mx-1 my-1 p-2 text-xs" onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}>
      <div className="mb-1.5 flex items-center gap-2">
        <span className="flex-1 font-medium">{t("chat.colorTitle")}</span>
        {s.color && (
          <button type="button" className="underline opacity-70 hover:opacity-100" onClick={() => onPick("")}>{t("chat.colorClear")}</button>
        )}
        <button type="button" title={t("common.close")} aria-label={t("common.close")} className="icon-btn h-5 w-5" onClick={onClose}>✕</button>
      </div>
      <div className="grid grid-cols-8 gap-1.5">
        {TAG_COLORS.map((c) => (
          <button key={c} type="button" title={c} aria-label={c} onClick={() => onPick(c)}
            className={`h-5 w-5 rounded-full ${s.color === c ? "ring-2 ring-offset-1 ring-neutral-500" : ""}`} style={{ background: c }} />
        ))}
      </div>
    </div>
  );
}

type SessionOps = Pick<ChatContextValue, "refreshSessions" | "setCurrentId" | "setMessages">;

// The rail's new-chat button works while the sidebar is collapsed too, so the chat view (always
// mounted) listens, not the sidebar.
export function useNewSessionEvent(ops: SessionOps) {
  const opsRef = useRef(ops);
  opsRef.current = ops;
  useEffect(() => {
    const create = () => {
      api.createSession("").then(
        async (a) => {
          const id = (a as Answer)?.id;
          if (!id) return;
          const c = opsRef.current;
          await c.refreshSessions();
          c.setCurrentId(id);
          c.setMessages([]);
        },
        () => {},
      );
    };
    window.addEventListener(NEW_SESSION_EVENT, create);
    return () => window.removeEventListener(NEW_SESSION_EVENT, create);
  }, []);
}

export function SessionsSidebar() {
  const lang = useLang();
  const chat = useChat();
  const { sessions, currentId, running } = chat;
  const [multi, setMulti] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [picker, setPicker] = useState<string | null>(null);
  // Where the keyboard is in the list (a session id): told to assistive tools while the list has the
  // focus, drawn while the keyboard is in use there.
  const [cursor, setCursor] = useState<string | null>(null);
  const [focus, setFocus] = useState<"none" | "pointer" | "keys">("none");
  const [notice, setNotice] = useState<string | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const swipe = useRef<Swipe | null>(null);
  const swallow = useRef<string | null>(null);
  // Handlers read the state of the moment through this.
  const live = useRef({ chat, multi, selected });
  live.current = { chat, multi, selected };

  const showNotice = useCallback((text: string | null) => {
    clearTimeout(noticeTimer.current);
    setNotice(text);
    if (text) noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  }, []);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const enterMulti = useCallback(() => {
    setMulti(true);
    setSelected(new Set());
    setPicker(null);
    setRenaming(null);
  }, []);
  const leaveMulti = useCallback(() => {
    setMulti(false);
    setSelected(new Set());
    setPicker(null);
    setRenaming(null);
    showNotice(null);
  }, [showNotice]);

  useEffect(() => {
    const toggle = () => (live.current.multi ? leaveMulti() : enterMulti());
    window.addEventListener(TOGGLE_MULTI_EVENT, toggle);
    return () => window.removeEventListener(TOGGLE_MULTI_EVENT, toggle);
  }, [enterMulti, leaveMulti]);

  // The swipe is followed on the whole document, so it works past the row's edges.
  useEffect(() => {
    const move = (e: MouseEvent) => {
      const sw = swipe.current;
      if (!sw) return;
      if (!sw.armed && swipeArms(e.clientX - sw.x, e.clientY - sw.y)) sw.armed = true;
      if (sw.armed) e.preventDefault();
    };
    const up = () => {
      const sw = swipe.current;
      swipe.current = null;
      if (!sw?.armed) return;
      setPicker(sw.id);
      swallow.current = sw.id;
      // The click of this release comes before this runs.
      setTimeout(() => {
        if (swallow.current === sw.id) swallow.current = null;
      }, 0);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
    return () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    };
  }, []);

  const onPress = useCallback((e: ReactMouseEvent, id: string) => {
    const { chat: c, multi: m } = live.current;
    if (e.button !== 0 || m || c.running[id]) return;
    swipe.current = { x: e.clientX, y: e.clientY, id, armed: false };
  }, []);

  const onClick = useCallback((id: string) => {
    if (swallow.current === id) {
      swallow.current = null;
      return;
    }
    setCursor(id);
    const { chat: c, multi: m } = live.current;
    if (m) {
      if (c.running[id]) return;
      setSelected((old) => {
        const next = new Set(old);
        if (!next.delete(id)) next.add(id);
        return next;
      });
      return;
    }
    setPicker(null);
    c.selectSession(id);
  }, []);

  const onFavorite = useCallback((s: SessionSummary) => {
    api.setSessionFavorite(s.id, !s.favorite).catch(() => {}).finally(() => void live.current.chat.refreshSessions());
  }, []);

  const onRenameStart = useCallback((s: SessionSummary) => setRenaming({ id: s.id, title: s.title }), []);
  const onRenameCommit = useCallback((id: string, title: string | null) => {
    setRenaming(null);
    if (title === null) return;
    api.renameSession(id, title).catch(() => {}).finally(() => void live.current.chat.refreshSessions());
  }, []);

  const onDelete = useCallback((id: string) => {
    const c = live.current.chat;
    if (c.running[id]) return;
    api.deleteSession(id).then(
      async (a) => {
        const cc = live.current.chat;
        await cc.refreshSessions();
        cc.setCurrentId((a as Answer)?.active ?? "");
      },
      () => {},
    );
  }, []);

  const pickColor = (id: string, color: string) => {
    setPicker(null);
    api.setSessionColor(id, color).catch(() => {}).finally(() => void chat.refreshSessions());
  };

  const at = sessions.some((s) => s.id === cursor) ? cursor : sessions.some((s) => s.id === currentId) ? currentId : (sessions[0]?.id ?? null);
  // Arrows, Home and End move through the rows; Enter or Space acts as a click on the row.
  const onListKey = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    setFocus("keys");
    const ids = sessions.map((s) => s.id);
    const i = at ? ids.indexOf(at) : -1;
    const next = { ArrowDown: ids[Math.min(ids.length - 1, i + 1)], ArrowUp: ids[Math.max(0, i - 1)], Home: ids[0], End: ids[ids.length - 1] }[e.key];
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      if (at) onClick(at);
    } else if (next) {
      e.preventDefault();
      setCursor(next);
      document.getElementById(optionId(next))?.scrollIntoView?.({ block: "nearest" });
    }
  };
  const focusShown = (el: Element) => {
    try {
      return el.matches(":focus-visible");
    } catch {
      return false;
    }
  };

  const candidates = sessions.filter((s) => !running[s.id]);
  const allSelected = candidates.length > 0 && candidates.every((s) => selected.has(s.id));
  const selectAll = () => setSelected(allSelected ? new Set() : new Set(candidates.map((s) => s.id)));

  const deleteSelected = async () => {
    if (selected.size === 0) return;
    const split = splitDelete(selected, sessions, running);
    const notes = deleteNotices(split);
    if (notes.blocked) {
      showNotice(t(notes.blocked));
      return;
    }
    let answer: Answer;
    try {
      answer = (await api.deleteSessions(split.rest)) as Answer;
    } catch {
      return;
    }
    const c = live.current.chat;
    await c.refreshSessions();
    if (split.rest.includes(c.currentId)) c.setCurrentId(answer?.active ?? "");
    const gone = new Set(split.rest);
    setSelected((old) => new Set([...old].filter((id) => !gone.has(id))));
    if (notes.after.length) showNotice(notes.after.map((k) => t(k)).join(" · "));
    else leaveMulti();
  };

  return (
    <aside data-testid="sessions-sidebar" className="flex h-full w-60 shrink-0 flex-col gap-1 overflow-hidden p-2">
      {multi && (
        <div data-testid="multi-bar" className="flex flex-col gap-1 px-1 pb-1 text-xs">
          <div className="flex items-center gap-1.5">
            <button type="button" className="pill-outline pill-hover px-2 py-0.5" onClick={selectAll}>
              {allSelected ? t("chat.unselectAll") : t("common.selectAll")}
            </button>
            <button type="button" className="pill-outline pill-hover px-2 py-0.5 text-red-700 dark:text-red-400 disabled:opacity-40" disabled={selected.size === 0}
              onClick={() => void deleteSelected()}>
              {t("common.deleteSelected")}
              {selected.size > 0 ? ` (${selected.size})` : ""}
            </button>
            <span className="flex-1" />
            <button type="button" className="pill px-2 py-0.5" onClick={leaveMulti}>{t("chat.multiDone")}</button>
          </div>
          <div data-testid="multi-note" className={notice ? "text-amber-700 dark:text-amber-400" : "opacity-60"}>{notice ?? t("chat.multiHint")}</div>
        </div>
      )}
      <div role="listbox" aria-label={t("chat.sessionList")} tabIndex={0} aria-activedescendant={focus !== "none" && at ? optionId(at) : undefined}
        className="flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto" onKeyDown={onListKey}
        onFocus={(e) => e.target === e.currentTarget && setFocus(focusShown(e.currentTarget) ? "keys" : "pointer")}
        onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node | null) && setFocus("none")}>
        {sessions.length === 0 && <div className="p-3 text-center text-xs opacity-60">{t("chat.noSessions")}</div>}
        {sessions.map((s) => (
          <div key={s.id}>
            <Row s={s} lang={lang} current={s.id === currentId} running={!!running[s.id]} multi={multi} selected={selected.has(s.id)} active={focus === "keys" && s.id === at}
              renaming={renaming?.id === s.id ? renaming.title : null} onClick={onClick} onPress={onPress} onFavorite={onFavorite}
              onRenameStart={onRenameStart} onRenameCommit={onRenameCommit} onDelete={onDelete} />
            {picker === s.id && !multi && (
              <ColorPicker s={s} onPick={(c) => pickColor(s.id, c)} onClose={() => setPicker(null)} />
            )}
          </div>
        ))}
      </div>
    </aside>
  );
}
