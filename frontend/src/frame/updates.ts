// The update notices: the title bar's scheduled check with its badge, and the state of the
// about dialog's update box, which lasts between openings of the dialog.
import { useSyncExternalStore } from "react";

import { api, errorText, invoke } from "../api";

export const CHECK_KEY = "qav-last-update-check";
export const CHECK_GAP_MS = 21_600_000;
export const FIRST_CHECK_MS = 3000;

// The answer of `check_updates`.
export interface UpdateInfo {
  current?: string;
  latest: string;
  has_update: boolean;
  notes: string;
  url: string;
  downloaded: boolean;
}

export interface Badge {
  latest: string;
  notes: string;
  url: string;
  has_update: boolean;
  downloaded: boolean;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function asInfo(v: unknown): UpdateInfo {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    current: text(o.current),
    latest: text(o.latest),
    has_update: o.has_update === true,
    notes: text(o.notes),
    url: text(o.url),
    downloaded: o.downloaded === true,
  };
}

export interface ScheduleDeps {
  now(): number;
  read(): string | null;
  write(value: string): void;
  check(): Promise<unknown>;
  onBadge(badge: Badge): void;
}

// One scheduled attempt: asks only when the last stored question is a full gap old, and stores
// the time before asking, so that a failed question also waits a full gap.
export async function scheduledAttempt(deps: ScheduleDeps): Promise<boolean> {
  const last = Number(deps.read() ?? 0);
  const now = deps.now();
  if (now - (Number.isFinite(last) ? last : 0) < CHECK_GAP_MS) return false;
  deps.write(String(now));
  try {
    const info = asInfo(await deps.check());
    if (info.has_update) deps.onBadge({ ...info });
  } catch {
    /* the next attempt waits a full gap */
  }
  return true;
}

// The first attempt 3 s after the start, then one every 6 hours counted from the start.
export function startUpdateSchedule(deps: ScheduleDeps): () => void {
  const run = () => void scheduledAttempt(deps);
  const first = setTimeout(run, FIRST_CHECK_MS);
  const every = setInterval(run, CHECK_GAP_MS);
  return () => {
    clearTimeout(first);
    clearInterval(every);
  };
}

export function storageDeps(onBadge: (b: Badge) => void): ScheduleDeps {
  return {
    now: () => Date.now(),
    read: () => {
      try {
        return localStorage.getItem(CHECK_KEY);
      } catch {
        return null;
      }
    },
    write: (value) => {
      try {
        localStorage.setItem(CHECK_KEY, value);
      } catch {
        /* the gap then counts from the page's start only */
      }
    },
    check: () => invoke("check_updates", {}),
    onBadge,
  };
}

// "update-state" with state "downloaded" turns the badge into the apply badge, keeping the
// earlier notes and address when the event has none.
export function badgeAfterState(prev: Badge | null, payload: unknown): Badge | null {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  if (p.state !== "downloaded") return prev;
  return {
    latest: text(p.version),
    notes: text(p.notes) || prev?.notes || "",
    url: text(p.url) || prev?.url || "",
    has_update: true,
    downloaded: true,
  };
}

export function badgeTooltip(badge: Badge): string {
  const notes = Array.from(badge.notes).slice(0, 120).join("");
  return notes || `可更新到 v${badge.latest}`;
}

// The update box.
export interface Progress {
  downloaded: number;
  total: number;
  speed: number;
}
export interface BoxState {
  result: UpdateInfo | null;
  checking: boolean;
  error: string;
  progress: Progress | null;
}

const EMPTY: BoxState = { result: null, checking: false, error: "", progress: null };
let box: BoxState = EMPTY;
const listeners = new Set<() => void>();
// Called when an apply failed, to bring the about dialog up with the failure in its box.
let showFailure: (() => void) | null = null;

function set(patch: Partial<BoxState>): void {
  box = { ...box, ...patch };
  for (const fn of [...listeners]) fn();
}

export function getBox(): BoxState {
  return box;
}

export function useUpdateBox(): BoxState {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    getBox,
    getBox,
  );
}

export function onApplyFailure(fn: (() => void) | null): void {
  showFailure = fn;
}

export async function checkNow(): Promise<void> {
  set({ error: "", progress: null, checking: true });
  try {
    set({ result: asInfo(await api.checkUpdates()), checking: false });
  } catch (e) {
    set({ error: errorText(e), checking: false });
  }
}

function markDownloaded(): void {
  set({ result: box.result ? { ...box.result, downloaded: true } : box.result, progress: null });
}

export async function downloadNow(): Promise<void> {
  set({ progress: { downloaded: 0, total: 0, speed: 0 }, error: "" });
  try {
    const answer = (await api.updateDownload()) as Record<string, unknown> | null;
    if (answer && answer.state === "downloaded") markDownloaded();
  } catch (e) {
    set({ error: errorText(e), progress: null });
  }
}

// A failed apply opens the about dialog with its text in the box: otherwise the button would
// do nothing without a word (the archive gone, say).
export async function applyNow(): Promise<void> {
  try {
    await api.updateApply();
  } catch (e) {
    set({ error: errorText(e) });
    showFailure?.();
  }
}

export function onProgressEvent(payload: unknown): void {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  if (p.state !== "downloading") return;
  set({ progress: { downloaded: count(p.downloaded), total: count(p.total), speed: count(p.speed) } });
}

export function onBoxStateEvent(payload: unknown): void {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  if (p.state === "downloaded") markDownloaded();
}

export function resetBoxForTests(): void {
  box = EMPTY;
  showFailure = null;
}
