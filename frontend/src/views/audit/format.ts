// Texts of the audit table and the diagnostics card.
import { t } from "../../i18n";

export interface AuditEntry {
  id: string;
  ts: string;
  actor: string;
  action: string;
  target: string;
  detail: unknown;
  ok: boolean;
}

// Whole seconds as "1d 1h", "1h 2m" or "0m 59s".
export function formatDuration(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m ${s % 60}s`;
}

export function formatSize(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

// The filter is matched as typed (not trimmed) against actor, action and target, never the
// detail.
export function filterEntries<T extends Pick<AuditEntry, "actor" | "action" | "target">>(entries: readonly T[], filter: string): readonly T[] {
  if (filter === "") return entries;
  const needle = filter.toLowerCase();
  return entries.filter((e) => `${e.actor} ${e.action} ${e.target}`.toLowerCase().includes(needle));
}

export interface WorstTool {
  id?: string;
  name?: string;
  recent_rate?: number;
  fail?: number;
  total?: number;
  last_err?: string;
}

export function successPercent(tool: WorstTool): number {
  return Math.round((tool.recent_rate ?? 0) * 100);
}

export function successLine(tool: WorstTool): string {
  return `${t("tools.successRate")} ${successPercent(tool)}% · ${tool.fail ?? 0}/${tool.total ?? 0} ${t("diag.failOf")}`;
}

export interface Crash {
  time?: string;
  thread?: string;
  msg?: string;
  loc?: string;
}

export function crashText(crashes: readonly Crash[]): string {
  return crashes.map((c) => `${c.time ?? ""} [${c.thread ?? ""}] ${c.msg ?? ""}\n  ${c.loc ? c.loc : "?"}`).join("\n");
}

export function compactJson(v: unknown): string {
  try {
    return JSON.stringify(v) ?? "null";
  } catch {
    return String(v);
  }
}
