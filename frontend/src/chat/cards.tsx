// Tool cards, the running-tool chip and the file card of the chat.
import { useState, type ReactNode } from "react";
import { api, errorText } from "../api";
import { t, useLang } from "../i18n";

export interface ToolCall {
  tool: string;
  params?: unknown;
  ok: boolean;
  result?: unknown;
}

const SUMMARY_MAX = 120;
const PATH_TOOLS = new Set(["write_file", "edit", "send_file", "view_image"]);
const OPEN_AT_FIRST = new Set(["shell", "write_file", "edit"]);

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** What a call is about: a shell command or the file a file tool works on. */
export function callSummary(tool: string, params: unknown): string {
  if (!isObject(params)) return "";
  if (tool === "shell" && typeof params.command === "string") return params.command;
  if (PATH_TOOLS.has(tool) && typeof params.path === "string") return params.path;
  return "";
}

export const cutSummary = (s: string): string => (s.length > SUMMARY_MAX ? `${s.slice(0, SUMMARY_MAX)}…` : s);

/** A value as a card shows it: nothing, the text itself, or JSON indented by two spaces. */
export function showValue(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  try {
    return JSON.stringify(v, null, 2) ?? String(v);
  } catch {
    return String(v);
  }
}

export type BodyPart =
  | { kind: "section"; label: string; text: string; tint?: "red" | "green" }
  | { kind: "exit"; code: string }
  | { kind: "empty" };

/** The sections of an open card, by the first rule that applies to the call. */
export function toolBody(call: ToolCall): BodyPart[] {
  const params = isObject(call.params) ? call.params : {};
  const r = call.result;
  if (call.tool === "shell" && isObject(r) && ("stdout" in r || "stderr" in r || "code" in r)) {
    const parts: BodyPart[] = [{ kind: "section", label: "toolcard.command", text: showValue(params.command ?? "") }];
    const hasCode = "code" in r && r.code !== null && r.code !== undefined;
    if (hasCode && r.code !== 0) parts.push({ kind: "exit", code: showValue(r.code) });
    const stdout = showValue(r.stdout);
    const stderr = showValue(r.stderr);
    if (stdout) parts.push({ kind: "section", label: "toolcard.stdout", text: stdout });
    if (stderr) parts.push({ kind: "section", label: "toolcard.stderr", text: stderr });
    if (!stdout && !stderr && r.code === 0) parts.push({ kind: "empty" });
    return parts;
  }
  if (call.tool === "write_file" && typeof params.content === "string")
    return [{ kind: "section", label: "toolcard.content", text: params.content }];
  if (call.tool === "edit" && (typeof params.old_string === "string" || typeof params.new_string === "string")) {
    const parts: BodyPart[] = [];
    const old = showValue(params.old_string);
    if (old) parts.push({ kind: "section", label: "toolcard.old", text: old, tint: "red" });
    parts.push({ kind: "section", label: "toolcard.new", text: showValue(params.new_string), tint: "green" });
    return parts;
  }
  const parts: BodyPart[] = [];
  if (isObject(call.params) && Object.keys(call.params).length > 0)
    parts.push({ kind: "section", label: "toolcard.params", text: showValue(call.params) });
  parts.push({ kind: "section", label: "toolcard.result", text: showValue(r) });
  return parts;
}

/** The name of a sent file: the last component of its path, either separator. */
export function fileName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const name = trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
  return name || path;
}

/** "1.5 KB" and the like; empty for no size or 0. */
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== "number" || !(bytes > 0)) return "";
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

export function ToolIcon({ size = 14 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18v3h3l6.3-6.3a4 4 0 0 0 5.4-5.4l-2.6 2.6-2.4-.6-.6-2.4z" />
    </svg>
  );
}

function Summary({ text }: { text: string }) {
  if (!text) return null;
  return (
    <span className="min-w-0 truncate font-mono text-xs text-neutral-600 dark:text-neutral-400" title={text}>
      {cutSummary(text)}
    </span>
  );
}

function Section({ label, text, tint }: { label: string; text: string; tint?: "red" | "green" }) {
  const tints = {
    red: "bg-red-50 dark:bg-red-950/40",
    green: "bg-emerald-50 dark:bg-emerald-950/40",
  };
  return (
    <div className="flex flex-col gap-1" data-section={label}>
      <div className="text-[10px] font-semibold tracking-wide text-neutral-500 uppercase dark:text-neutral-400">{t(label)}</div>
      <pre className={`max-h-56 overflow-auto rounded-lg px-2.5 py-2 font-mono text-xs break-all whitespace-pre-wrap ${tint ? tints[tint] : "bg-neutral-100 dark:bg-neutral-800/70"}`}>
        {text}
      </pre>
    </div>
  );
}

export function ToolCard({ call }: { call: ToolCall }) {
  useLang();
  const [open, setOpen] = useState(OPEN_AT_FIRST.has(call.tool));
  const summary = callSummary(call.tool, call.params);
  return (
    <div data-toolcard={call.tool} data-ok={call.ok ? "true" : "false"}
      className={`overflow-hidden rounded-xl border text-sm ${call.ok
        ? "border-neutral-200 bg-white dark:border-neutral-700 dark:bg-neutral-900"
        : "border-red-300 bg-red-50 dark:border-red-900 dark:bg-red-950/40"}`}>
      <button type="button" onClick={() => setOpen(!open)} aria-expanded={open}
        className="flex w-full items-center gap-2 px-3 py-2 text-left">
        <span className={`text-neutral-400 transition-transform ${open ? "rotate-90" : ""}`}>›</span>
        <span className="text-neutral-600 dark:text-neutral-400"><ToolIcon /></span>
        <span className="font-mono text-xs font-semibold text-neutral-800 dark:text-neutral-100">{call.tool}</span>
        <Summary text={summary} />
        <span className={`ml-auto flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium ${call.ok
          ? "bg-emerald-100 text-emerald-700 dark:bg-emerald-900/50 dark:text-emerald-300"
          : "bg-red-100 text-red-700 dark:bg-red-900/50 dark:text-red-300"}`}>
          {call.ok ? "✓" : "✕"} {t(call.ok ? "toolcard.success" : "toolcard.fail")}
        </span>
      </button>
      {open && (
        <div className="flex flex-col gap-2 border-t border-neutral-200/70 px-3 py-2.5 dark:border-neutral-700/70">
          {toolBody(call).map((p, i) =>
            p.kind === "section" ? <Section key={i} label={p.label} text={p.text} tint={p.tint} />
            : p.kind === "exit" ? (
              <div key={i} className="font-mono text-xs text-red-700 dark:text-red-400" data-exit>{t("toolcard.exitCode")}: {p.code}</div>
            ) : (
              <div key={i} className="text-xs text-neutral-600 dark:text-neutral-400" data-empty>{t("toolcard.noOutput")}</div>
            ),
          )}
        </div>
      )}
    </div>
  );
}

export function RunningChip({ tool, summary }: { tool: string; summary?: string }) {
  useLang();
  return (
    <div className="flex items-center gap-2 rounded-full border border-neutral-200 bg-white px-3 py-1.5 text-sm dark:border-neutral-700 dark:bg-neutral-900" data-running={tool}>
      <span className="size-3.5 shrink-0 animate-spin rounded-full border-2 border-neutral-300 border-t-neutral-700 dark:border-neutral-600 dark:border-t-neutral-200" />
      <span className="text-neutral-600 dark:text-neutral-400"><ToolIcon /></span>
      <span className="font-mono text-xs font-semibold">{tool}</span>
      <Summary text={summary ?? ""} />
      <span className="ml-auto shrink-0 text-xs text-neutral-600 dark:text-neutral-400">{t("common.running")}</span>
    </div>
  );
}

export function FileCard({ path, bytes, note }: { path: string; bytes?: number; note?: string }): ReactNode {
  useLang();
  const [error, setError] = useState("");
  const size = sizeText(bytes);
  const press = (reveal: boolean) => {
    setError("");
    api.openPath(path, reveal).catch((e: unknown) => setError(errorText(e)));
  };
  return (
    <div className="flex max-w-[85%] flex-col gap-1" data-filecard={path}>
      <div className="flex items-center gap-3 rounded-2xl border border-neutral-200 bg-white px-3 py-2.5 dark:border-neutral-700 dark:bg-neutral-900">
        <span className="flex size-9 shrink-0 items-center justify-center rounded-full bg-neutral-100 text-neutral-600 dark:bg-neutral-800 dark:text-neutral-300">
          <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinejoin="round" aria-hidden="true">
            <path d="M6 3h8l4 4v14H6z M14 3v4h4" />
          </svg>
        </span>
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium" data-name>{fileName(path)}</div>
          <div className="truncate text-xs text-neutral-600 dark:text-neutral-400" data-meta>
            {t("filecard.fromAgent")}{size && ` · ${size}`}{note && ` · ${note}`}
          </div>
        </div>
        <button type="button" className="pill-outline shrink-0 !px-3 !py-1 text-xs" onClick={() => press(false)}>{t("filecard.open")}</button>
        <button type="button" className="pill-outline shrink-0 !px-3 !py-1 text-xs" onClick={() => press(true)}>{t("filecard.reveal")}</button>
      </div>
      {error && <div className="px-2 text-xs text-red-700 dark:text-red-400" data-error>{error}</div>}
    </div>
  );
}
