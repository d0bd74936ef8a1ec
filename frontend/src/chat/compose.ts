// The texts of the chat that follow from plain data: time dividers, the item a send produces,
// the stop command, dropped-path links, the syntax warning and the queue's reordering.
import { t } from "../i18n";

export interface QueuedItem {
  composed: string;
  bubble: string;
  imgData: string[];
}

export interface AttachedImage {
  name: string;
  dataUrl: string;
}

export interface AttachedDoc {
  name: string;
  text: string;
}

const DIVIDER_GAP_MS = 300_000;

// A stored time ("2026-03-27 14:05:09", local time) in milliseconds, or NaN.
export function readTime(ts: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(ts.trim());
  if (!m) return NaN;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0));
  const date = new Date(y, mo - 1, d, h, mi, s);
  return date.getMonth() === mo - 1 ? date.getTime() : NaN;
}

const two = (n: number) => String(n).padStart(2, "0");

export function timeLabel(ts: string, now: Date = new Date()): string {
  const ms = readTime(ts);
  if (Number.isNaN(ms)) return ts;
  const d = new Date(ms);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? hm : `${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
}

// For each entry, the label of the divider drawn before it, or null.
export function dividers(entries: readonly { ts?: unknown }[], now: Date = new Date()): (string | null)[] {
  let last = NaN;
  return entries.map((e) => {
    if (typeof e.ts !== "string" || !e.ts) return null;
    const ms = readTime(e.ts);
    if (Number.isNaN(ms)) return null;
    const label = !Number.isNaN(last) && ms - last >= DIVIDER_GAP_MS ? timeLabel(e.ts, now) : null;
    last = ms;
    return label;
  });
}

// "停止 sh12" / "stop SH3": the job id as typed, or null when the text is anything else.
export function stopCommand(text: string): string | null {
  const m = /^(?:停止|stop)\s+(sh\d+)$/i.exec(text.trim());
  return m ? m[1] : null;
}

export function composeItem(text: string, images: readonly AttachedImage[], docs: readonly AttachedDoc[]): QueuedItem {
  const trimmed = text.trim();
  let composed: string;
  if (docs.length) {
    composed = docs.map((d) => `【附件：${d.name}】\n${d.text}`).join("\n\n---\n\n");
    if (trimmed) composed += `\n\n---\n\n${trimmed}`;
  } else {
    composed = trimmed || t("chat.seeAttachedImages");
  }
  let bubble = trimmed;
  if (images.length || docs.length) {
    const parts: string[] = [];
    if (images.length) parts.push(`${t("chat.attachImages")} ×${images.length}`);
    if (docs.length) parts.push(`${t("chat.attachDocs")} ×${docs.length}`);
    bubble += `${trimmed ? "\n\n" : ""}[${parts.join(t("chat.attachSep"))}]`;
  }
  return { composed, bubble, imgData: images.map((i) => i.dataUrl) };
}

// A dropped path as a markdown link to it: the name of its last part, the target a file URL.
export function dropLink(path: string): string {
  const bare = path.replace(/[/\\]+$/, "");
  const name = bare.split(/[/\\]/).pop() || path;
  // A POSIX path's own leading slash would make four.
  const target = `file:///${bare.replace(/\\/g, "/").replace(/^\/+/, "")}`;
  return `[${name}](<${target}>)`;
}

export function withDropped(text: string, paths: readonly string[]): string {
  if (!paths.length) return text;
  const links = paths.map(dropLink).join("\n");
  return text ? `${text}\n${links}` : links;
}

export function syntaxWarningText(path: string, error: unknown): string {
  const name = path.split(/[/\\]/).pop() ?? path;
  const detail = typeof error === "string" ? error.slice(0, 600) : "";
  return `⚠️ ${t("chat.syntaxWarning")} ${name}\n\`\`\`\n${detail}\n\`\`\``;
}

export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

// Where the chip dragged from `from` belongs with the pointer at `x`, given the horizontal
// middles of the chips in their shown order.
export function dragTarget(middles: readonly number[], from: number, x: number): number {
  for (let i = 0; i < middles.length; i++) {
    if (i === from) continue;
    if (middles[i] > x) return i > from ? i - 1 : i;
  }
  return middles.length - 1;
}
