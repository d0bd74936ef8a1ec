// What the tools view reads from the backend's answers, and the pure rules it draws them by.
import { t } from "../../i18n";

export interface ToolKind {
  kind?: string;
  runtime?: string;
  server_id?: string;
}

export interface Tool {
  id: string;
  name: string;
  description?: string;
  kind?: ToolKind;
  created_by?: string;
  enabled?: boolean;
  gate_enabled?: boolean;
}

export interface ToolStat {
  id: string;
  recent_n?: number;
  recent_rate?: number;
  avg_ms?: number;
  fail?: number;
  last_err?: string;
}

export interface Runtime {
  id: string;
  name?: string;
  lang?: string;
  mode?: string;
  manual?: boolean;
  version?: string;
  path?: string;
  enabled?: boolean;
  // Why the program cannot be used (its version check failed); absent when it can.
  unusable?: string;
}

export interface McpServer {
  id: string;
  name?: string;
  url?: string;
  enabled?: boolean;
}

export interface FoundServer {
  url: string;
  name?: string;
  version?: string;
}

export interface Plugin {
  id: string;
  name?: string;
  version?: string;
  description?: string;
  enabled?: boolean;
  tools?: unknown[];
  prompts?: number;
  skills?: number;
  memories?: number;
  jobs?: { name?: string; schedule?: string }[];
}

// The tool's kind as the registry tags it ("builtin", "remote", ...).
export const kindOf = (tool: Tool): string => tool.kind?.kind ?? "";

// Shown as on only when enabled (missing counts as true) and not switched off in the settings.
export const isGated = (tool: Tool): boolean => tool.gate_enabled === false;
export const shownOn = (tool: Tool): boolean => tool.enabled !== false && !isGated(tool);

// The desktop switch of the tools that have one, by tool name.
export const DESKTOP_SWITCH: Record<string, string> = {
  screen: "screen",
  mouse: "mouse",
  keyboard: "keyboard",
  draw_diagram: "diagram",
  view_image: "viewimage",
};
export const DESKTOP_KEYS = ["screen", "mouse", "keyboard", "diagram", "viewimage"] as const;

export interface Chip {
  text: string;
  className: string;
  title?: string;
}

const PLAIN = "";
const DARK_BORDER = "border-neutral-900 dark:border-white";

// The kind chip of a registered tool.
export function kindChip(tool: Tool): Chip {
  switch (kindOf(tool)) {
    case "builtin":
      return { text: t("tools.kindBuiltin"), className: "accent-solid" };
    case "remote":
      return { text: t("tools.kindRemote"), className: PLAIN };
    case "script":
      return { text: t("tools.kindScript"), className: PLAIN };
    case "interpreter":
      return { text: tool.kind?.runtime ?? "", className: DARK_BORDER };
    case "mcp":
      return { text: "MCP", className: PLAIN };
    default:
      return { text: t("tools.kindTool"), className: PLAIN };
  }
}

export type Tone = "green" | "grey" | "amber";
export const TONE_CLASS: Record<Tone, string> = {
  green: "text-emerald-600 dark:text-emerald-400",
  grey: "text-neutral-500 dark:text-neutral-400",
  amber: "text-amber-600 dark:text-amber-400",
};

// The success chip: none without recent outcomes; the rate rounded half up.
export function successChip(stat: ToolStat | undefined): (Chip & { tone: Tone; rate: number }) | null {
  if (!stat || !(Number(stat.recent_n) > 0)) return null;
  const rate = Math.floor((stat.recent_rate ?? 0) * 100 + 0.5);
  const tone: Tone = rate >= 80 ? "green" : rate >= 50 ? "grey" : "amber";
  let title = "";
  if (stat.last_err) title += `${t("tools.lastErr")}: ${stat.last_err} · `;
  title += `${t("tools.avgMs")}: ${stat.avg_ms ?? 0}ms · ${t("tools.failCount")}: ${stat.fail ?? 0}`;
  return { text: `${t("tools.successRate")} ${rate}% (${stat.recent_n})`, className: TONE_CLASS[tone], title, tone, rate };
}

// The languages of the runtime form, with the suffix key each is shown with.
export const RUNTIME_LANGS: readonly [string, string | null][] = [
  ["js", null],
  ["py", null],
  ["ts", null],
  ["php", null],
  ["rb", null],
  ["pl", "tools.suffixPerl"],
  ["lua", null],
  ["r", null],
  ["jl", "tools.suffixJulia"],
  ["ps1", null],
  ["java", "tools.suffixCompile"],
  ["rs", "tools.suffixCompile"],
  ["go", "tools.suffixCompile"],
  ["c", "tools.suffixCompile"],
  ["cpp", "tools.suffixCompile"],
  ["cs", "tools.suffixCompile"],
  ["kt", "tools.suffixCompile"],
  ["exe", "tools.suffixExecutable"],
];

// A port field read the way parseInt reads it: leading blanks, an optional sign, digits; no
// number, or 0, gives the default.
export function parsePort(text: string, fallback: number): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

export const scanHost = (text: string): string => text.trim() || "127.0.0.1";

// "demo: 已导入 3 · 跳过 1"
export function importStatus(name: string, imported: unknown, skipped: unknown): string {
  return `${name}: ${t("tools.mcpImported")} ${imported} · ${t("tools.mcpSkipped")} ${skipped}`;
}

// The chips of a plug-in row, in order.
export function pluginChips(p: Plugin): string[] {
  const out: string[] = [];
  if (p.version) out.push(p.version);
  const tools = p.tools?.length ?? 0;
  if (tools > 0) out.push(`${tools} 工具`);
  if ((p.prompts ?? 0) > 0) out.push(`${p.prompts} 提示词`);
  if ((p.skills ?? 0) > 0) out.push(`${p.skills} 技能`);
  if ((p.memories ?? 0) > 0) out.push(`${p.memories} 记忆`);
  for (const job of p.jobs ?? []) out.push(`${job.name ?? ""} · ${job.schedule ?? ""}`);
  return out;
}

// Parameters of a test run: an empty field is {}; anything else must be JSON.
export function readTestParams(text: string): { ok: true; value: unknown } | { ok: false } {
  if (text === "") return { ok: true, value: {} };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}
