// The reading rules of the settings forms: how typed numbers are held in their bounds, how lists
// typed into one box are cut, and how a few backend values are written for the user.

// A decimal whole number from the start of `text` (leading blanks and sign allowed), or null.
export function readWhole(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  if (!m) return null;
  const n = Number.parseInt(m[1], 10);
  return Number.isFinite(n) ? n : null;
}

export function clamp(n: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, n));
}

// Text that is not a number counts as `fallback` (and 0 too when `zeroIsFallback`), then the
// value is held between the bounds.
export function readBounded(text: string, lo: number, hi: number, fallback: number, zeroIsFallback = false): number {
  let n = readWhole(text);
  if (n === null || (zeroIsFallback && n === 0)) n = fallback;
  return clamp(n, lo, hi);
}

// The hallucination guard's limits: 0 switches a guard off.
export const readGuardLimit = (text: string) => readBounded(text, 0, 10000, 0);
// The tool timeout in seconds: nothing typed and 0 mean the default 120.
export const readToolTimeout = (text: string) => readBounded(text, 10, 600, 120, true);
// The number of sub-agents that may run at once.
export const readSubagentMax = (text: string) => readBounded(text, 1, 8, 1, true);

// Entries of a list typed into one box: cut at line breaks and both widths of "," and ";",
// each trimmed, empty ones dropped.
export function splitEntries(text: string): string[] {
  return text
    .split(/[\r\n,，;；]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// STUN servers are typed on one line: cut at both widths of "," and ";" only.
export function splitStun(text: string): string[] {
  return text
    .split(/[,，;；]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// A model's context length as the list shows it: 1024 and more in whole K.
export function contextLabel(length: number): string {
  return length >= 1024 ? `${Math.round(length / 1024)}K` : String(length);
}

// A failure text without its beginning up to the last "Error:" (either colon) of its first line.
export function cleanError(text: string): string {
  const nl = text.indexOf("\n");
  const first = nl < 0 ? text : text.slice(0, nl);
  const re = /Error[:：]/g;
  let end = -1;
  for (let m = re.exec(first); m; m = re.exec(first)) end = m.index + m[0].length;
  if (end < 0) return text;
  return text.slice(end).replace(/^[ \t]+/, "");
}

// The HTTP API's address as a client writes it; an IPv6 host goes in brackets.
export function serviceAddress(host: string, port: number): string {
  if (host.includes(":")) {
    let h = host;
    if (h.startsWith("[")) h = h.slice(1);
    if (h.endsWith("]")) h = h.slice(0, -1);
    return `http://[${h}]:${port}`;
  }
  return `http://${host}:${port}`;
}

// A base URL as the model fetch compares it: no surrounding blanks, no trailing "/".
export function bareBase(url: string): string {
  return url.trim().replace(/\/+$/, "");
}
