// The rules of the pieces around the chat view (sidebar, meter, approvals, plan, shell jobs),
// kept apart from drawing so they can be checked on their own.
import type { MessageEntry } from "./Message";
import type { SessionSummary, Usage } from "./context";

// ---------------------------------------------------------------- sessions sidebar

export const TAG_COLORS = [
  "#ef4444", "#f97316", "#f59e0b", "#eab308", "#84cc16", "#22c55e", "#10b981", "#14b8a6",
  "#06b6d4", "#0ea5e9", "#3b82f6", "#6366f1", "#8b5cf6", "#d946ef", "#ec4899", "#78716c",
] as const;

// The tag colour to draw: only a hex colour (a stored file may hold any text after a "#").
export function tagColor(stored: string | undefined): string {
  return stored && /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(stored) ? stored : "";
}

// A press-and-drag on a row becomes a colour swipe once it goes clearly right.
export function swipeArms(dx: number, dy: number): boolean {
  return dx > 26 && Math.abs(dx) > 1.3 * Math.abs(dy);
}

export interface DeleteSplit {
  favorites: string[];
  busy: string[];
  rest: string[];
}

// Favourites first, then running sessions; only the rest may be deleted.
export function splitDelete(selected: Iterable<string>, sessions: SessionSummary[], running: Record<string, boolean>): DeleteSplit {
  const byId = new Map(sessions.map((s) => [s.id, s]));
  const out: DeleteSplit = { favorites: [], busy: [], rest: [] };
  for (const id of selected) {
    if (byId.get(id)?.favorite) out.favorites.push(id);
    else if (running[id]) out.busy.push(id);
    else out.rest.push(id);
  }
  return out;
}

// The notice keys of a delete: `blocked` when nothing may be deleted, else what was skipped.
export function deleteNotices(split: DeleteSplit): { blocked: string | null; after: string[] } {
  if (split.rest.length === 0) return { blocked: split.favorites.length ? "chat.favOnly" : "chat.skipBusy", after: [] };
  const after: string[] = [];
  if (split.favorites.length) after.push("chat.favProtected");
  if (split.busy.length) after.push("chat.skipBusy");
  return { blocked: null, after };
}

// ---------------------------------------------------------------- context meter

export const LIMIT_KEY = "qav.ctxLimitK";
export const DEFAULT_LIMIT_K = 128;

const inLimitRange = (k: number) => Number.isFinite(k) && k >= 4 && k <= 2000;

export function readLimitK(stored: string | null | undefined): number {
  const k = Number.parseInt(stored ?? "", 10);
  return inLimitRange(k) ? k : DEFAULT_LIMIT_K;
}

// The new K of a committed edit, or null when it changes nothing.
export function committedLimitK(text: string, current: number): number | null {
  const k = Number.parseInt(text, 10);
  return inLimitRange(k) && k !== current ? k : null;
}

const half = (s: unknown) => Math.ceil((typeof s === "string" ? s.length : 0) / 2);

export function estimateTokens(serverEst: unknown, messages: MessageEntry[], liveText: string | null): number {
  let local = 4;
  for (const m of messages) local += half(m.content) + 4;
  const server = typeof serverEst === "number" && Number.isFinite(serverEst) ? serverEst : 0;
  return Math.max(server, local) + (liveText === null ? 0 : half(liveText));
}

export interface Limit {
  tokens: number;
  // The limit in units of 1024 tokens as shown (the title bar shows the same figure).
  k: number;
  label: string;
  auto: boolean;
}

export function contextLimit(maxContext: unknown, limitK: number): Limit {
  if (typeof maxContext === "number" && Number.isFinite(maxContext) && maxContext > 0) {
    const k = Math.round(maxContext / 1024);
    return { tokens: maxContext, k, label: `${k}K`, auto: true };
  }
  return { tokens: limitK * 1024, k: limitK, label: `${limitK}K`, auto: false };
}

export type MeterColor = "red" | "amber" | "green" | "grey";

export function meterColor(ratio: number, usage: Usage | null): MeterColor {
  const known = usage?.cache_known === true;
  const hit = typeof usage?.hit_rate === "number" ? usage.hit_rate : 0;
  if (ratio >= 1) return "red";
  if (ratio >= 0.7 || (known && hit < 0.5)) return "amber";
  if (known && hit >= 0.8) return "green";
  return "grey";
}

export function formatCount(n: number): string {
  return n >= 1024 ? `${(n / 1024).toFixed(1)}K` : String(n);
}

export const promptTokens = (usage: Usage | null): number =>
  typeof usage?.prompt_tokens === "number" ? usage.prompt_tokens : 0;

// ---------------------------------------------------------------- token speed

// CJK radicals and everything above count as a token each; other code points as a quarter.
export function tokenWeight(text: string): number {
  let n = 0;
  for (const ch of text) n += ch.codePointAt(0)! > 0x2e7f ? 1 : 0.25;
  return n;
}

// ---------------------------------------------------------------- approvals and sub-agents

export const NO_SUCH_APPROVAL = "审批请求不存在或已处理";
// How long the backend waits for an answer before it gives the call up.
export const APPROVAL_WAIT_MS = 120_000;

export interface Subagent {
  phase?: string;
  session_id: string;
  parent?: string;
  title?: string;
  depth?: number;
  at?: unknown;
  task?: string;
  ms?: number;
  error?: string;
  answer_chars?: number;
  truncated?: boolean;
}

export function mergeSubagent(map: Record<string, Subagent>, payload: Record<string, unknown>): Record<string, Subagent> {
  const id = payload.session_id;
  if (typeof id !== "string" || !id) return map;
  return { ...map, [id]: { ...map[id], ...payload, session_id: id } as Subagent };
}

export function subagentSeconds(ms: unknown): number {
  return typeof ms === "number" && Number.isFinite(ms) ? Math.max(1, Math.round(ms / 1000)) : 0;
}

// ---------------------------------------------------------------- plan

export interface Goal {
  id: string;
  title?: string;
  status?: string;
  session_id?: string | null;
}

export interface Todo {
  id: string;
  content?: string;
  status?: string;
  goal_id?: string | null;
  session_id?: string | null;
}

export interface PlanView {
  groups: { goal: Goal | null; todos: Todo[] }[];
  goals: Goal[];
  done: number;
  total: number;
  complete: boolean;
}

const ofSession = (sid: string | null | undefined, current: string) => !sid || sid === current;

export function planView(goals: Goal[], todos: Todo[], current: string): PlanView {
  const shownGoals = goals.filter((g) => g.status !== "abandoned" && ofSession(g.session_id, current));
  const goalIds = new Set(shownGoals.map((g) => g.id));
  const shownTodos = todos.filter((td) => ofSession(td.session_id, current) && (!td.goal_id || goalIds.has(td.goal_id)));
  const groups: PlanView["groups"] = shownGoals.map((g) => ({ goal: g, todos: shownTodos.filter((td) => td.goal_id === g.id) }));
  const loose = shownTodos.filter((td) => !td.goal_id);
  if (loose.length) groups.push({ goal: null, todos: loose });
  const total = shownTodos.length;
  const done = shownTodos.filter((td) => td.status === "completed").length;
  const complete = total > 0 && done === total && shownGoals.every((g) => g.status === "achieved");
  return { groups, goals: shownGoals, done, total, complete };
}

// ---------------------------------------------------------------- shell jobs

export function elapsedText(now: number, startedAt: number): string {
  const s = Math.max(0, Math.floor((now - startedAt) / 1000));
  const m = Math.floor(s / 60);
  return m > 0 ? `${m}m${s % 60}s` : `${s % 60}s`;
}

export function stampText(tsMs: number): string {
  const ms = Math.max(0, Math.floor(tsMs));
  return `[${String(Math.floor(ms / 1000)).padStart(4, "0")}.${String(ms % 1000).padStart(3, "0")}]`;
}

export interface LogLine {
  stream: string;
  text: string;
  ts_ms: number;
}

// A batch may start with the line the detail answer ended on: that one is not shown twice.
export function appendLines(shown: LogLine[], batch: LogLine[]): LogLine[] {
  if (!batch.length) return shown;
  const last = shown[shown.length - 1];
  const first = batch[0];
  const skip = last && first && last.ts_ms === first.ts_ms && last.stream === first.stream && last.text === first.text ? 1 : 0;
  return skip && batch.length === 1 ? shown : [...shown, ...batch.slice(skip)];
}

// The panel keeps the newest lines, as the backend does. Lines are numbered from the first one the
// panel received, so each keeps its number (its row's key) while older ones go; a view is the
// newest of them from `first` on.
export const LOG_LINES_MAX = 2000;

export interface LogView {
  first: number;
  lines: LogLine[];
}

// Appending costs only the batch (a busy job sends many a frame); the view is taken once per
// frame.
export class LogBuffer {
  private lines: LogLine[] = [];
  private first = 0;
  constructor(private readonly max = LOG_LINES_MAX) {}

  // Starts again from `lines`, numbered after everything so far.
  reset(lines: LogLine[]): void {
    this.first += this.lines.length + Math.max(0, lines.length - this.max);
    this.lines = lines.slice(-this.max);
  }

  append(batch: LogLine[]): void {
    const had = this.lines.length;
    this.lines.push(...appendLines(this.lines.slice(-1), batch).slice(had ? 1 : 0));
    if (this.lines.length > 2 * this.max) {
      const drop = this.lines.length - this.max;
      this.lines = this.lines.slice(drop);
      this.first += drop;
    }
  }

  view(): LogView {
    const count = Math.min(this.lines.length, this.max);
    return { first: this.first + this.lines.length - count, lines: this.lines.slice(this.lines.length - count) };
  }
}

// What one frame draws on the way from `shown` to `target`: the newest lines, at most `budget`
// of them not drawn yet. A flood of lines thus costs each frame a bounded number of new rows,
// and the older ones fill in above over the next frames.
export const LOG_DRAW_BUDGET = 200;

export function logStep(shown: LogView, target: LogView, budget = LOG_DRAW_BUDGET): LogView {
  const end = target.first + target.lines.length;
  const shownEnd = shown.first + shown.lines.length;
  // A view whose numbers run past the target's belongs to an earlier log: nothing of it stays.
  const kept = shownEnd <= end ? Math.max(0, shownEnd - Math.max(shown.first, target.first)) : 0;
  const fresh = end - (kept ? shownEnd : target.first);
  const count = Math.min(target.lines.length, fresh >= budget ? budget : kept + budget);
  if (count === target.lines.length) return target;
  return { first: end - count, lines: target.lines.slice(target.lines.length - count) };
}

export function nearEnd(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= 30;
}
