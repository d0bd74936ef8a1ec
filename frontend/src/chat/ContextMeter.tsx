// The context meter line with token speed and compression, the context preview button of the
// composer toolbar, and the "qav-dash" figures for the title bar.
import { useEffect, useRef, useState } from "react";
import { api, errorText } from "../api";
import { t, useLang } from "../i18n";
import type { MessageEntry } from "./Message";
import { imeKey, useDialogFocus } from "../theme/dialog";
import { useChat } from "./context";
import {
  committedLimitK, contextLimit, estimateTokens, formatCount, LIMIT_KEY, meterColor, promptTokens, readLimitK,
} from "./sideLogic";

const METRICS_DELAY_MS = 120;

interface Metrics {
  est_tokens?: number;
  max_context?: number;
}

export interface DashDetail {
  sessions: number;
  tokens: number;
  limitK: number;
  running: boolean;
  cacheHitRate: number | null;
  cacheKnown: boolean;
  showCache: boolean;
}

function storedLimitK(): number {
  try {
    return readLimitK(localStorage.getItem(LIMIT_KEY));
  } catch {
    return readLimitK(null);
  }
}

const COLOR_CLASS = {
  red: "text-red-700 dark:text-red-400",
  amber: "text-amber-700 dark:text-amber-400",
  green: "text-emerald-700 dark:text-emerald-400",
  grey: "text-neutral-600 dark:text-neutral-400",
} as const;

export function ContextMeter() {
  useLang();
  const chat = useChat();
  const { currentId, messages, live, usage, sessions, running } = chat;
  const [metrics, setMetrics] = useState<Metrics>({ est_tokens: 0 });
  const [limitK, setLimitK] = useState(storedLimitK);
  const [editing, setEditing] = useState<string | null>(null);
  const [compressing, setCompressing] = useState(false);
  const current = useRef(currentId);
  current.current = currentId;
  const estRef = useRef(metrics.est_tokens);
  estRef.current = metrics.est_tokens;

  // Metrics a moment after the session or its messages change; a late answer is dropped.
  useEffect(() => {
    if (!currentId) {
      setMetrics({ est_tokens: 0 });
      return;
    }
    if (estRef.current !== 0) setMetrics({ est_tokens: 0 });
    let stale = false;
    const timer = setTimeout(() => {
      api.contextMetrics(currentId).then(
        (a) => !stale && setMetrics((a as Metrics | null) || { est_tokens: 0 }),
        () => !stale && setMetrics({ est_tokens: 0 }),
      );
    }, METRICS_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [currentId, messages]);

  const E = estimateTokens(metrics.est_tokens, messages, live ? live.text : null);
  const limit = contextLimit(metrics.max_context, limitK);
  const ratio = E / limit.tokens;
  const known = usage?.cache_known === true;
  const hitRate = typeof usage?.hit_rate === "number" ? usage.hit_rate : 0;
  const prompt = promptTokens(usage);
  const anyRunning = Object.values(running).some(Boolean);
  void chat.speedTick;
  const speed = currentId ? chat.speed.get(currentId) : undefined;

  const dash: DashDetail = {
    sessions: sessions.length,
    tokens: E,
    // The limit in force: the model's own once known, as the meter shows it.
    limitK: limit.k,
    running: anyRunning,
    cacheHitRate: known ? hitRate : null,
    cacheKnown: known,
    showCache: prompt !== 0,
  };
  const dashKey = JSON.stringify([dash, limit.auto]);
  useEffect(() => {
    window.dispatchEvent(new CustomEvent<DashDetail>("qav-dash", { detail: JSON.parse(dashKey)[0] }));
  }, [dashKey]);

  const commitLimit = (text: string) => {
    const k = committedLimitK(text, limitK);
    if (k !== null) {
      setLimitK(k);
      try {
        localStorage.setItem(LIMIT_KEY, String(k));
      } catch {
        // A refused storage keeps the value for this page.
      }
    }
    setEditing(null);
  };

  const compress = async () => {
    const id = current.current;
    if (!id || compressing || running[id]) return;
    setCompressing(true);
    try {
      const a = (await api.compressSession(id)) as { messages?: MessageEntry[] } | null;
      if (current.current === id && a?.messages) chat.setMessages(a.messages);
      await chat.refreshSessions();
      chat.onStats();
    } catch (e) {
      chat.showComposerError(t("chat.compressFailed") + errorText(e));
    } finally {
      setCompressing(false);
    }
  };

  const shown = messages.some((m) => m.role !== "system") || prompt !== 0;
  if (!shown) return null;
  const head = ratio >= 1 ? t("chat.ctxTooLong") : ratio >= 0.7 ? t("chat.ctxHigh") : t("chat.context");
  return (
    <div data-testid="context-meter" data-color={meterColor(ratio, usage)}
      className={`flex flex-wrap items-center gap-x-1 px-3 py-1 text-xs ${COLOR_CLASS[meterColor(ratio, usage)]}`}
      title={prompt !== 0 ? t("chat.cacheTip") : undefined}>
      <span>
        {head} {t("chat.ctxApprox")} {formatCount(E)}
        {" / "}
      </span>
      {limit.auto ? (
        <span title={t("chat.ctxAutoTitle")}>{limit.label}</span>
      ) : editing !== null ? (
        <input type="number" min={4} max={2000} autoFocus value={editing} aria-label={t("chat.ctxLimitTitle")}
          className="field w-16 px-1 py-0 text-xs" onChange={(e) => setEditing(e.target.value)}
          onKeyDown={(e) => {
            if (imeKey(e.nativeEvent)) return;
            if (e.key === "Enter") commitLimit(editing);
            else if (e.key === "Escape") setEditing(null);
          }}
          onBlur={(e) => commitLimit(e.target.value)} />
      ) : (
        <button type="button" data-testid="limit-button" title={t("chat.ctxLimitTitle")}
          className="underline decoration-dotted underline-offset-2" onClick={() => setEditing(String(limitK))}>
          {limit.label}
        </button>
      )}
      <span>
        {" tokens"}
        {prompt !== 0 && (known ? ` · ${t("chat.cacheHit")} ${Math.round(hitRate * 100)}%` : ` · ${t("chat.cacheUnknown")}`)}
        {speed !== undefined && ` · ${Math.round(speed)} tok/s`}
      </span>
      {(ratio >= 1 || compressing) && (
        <button type="button" title={t("chat.compressTip")} disabled={compressing || !!running[currentId]}
          className="pill-outline pill-hover ml-1 px-2 py-0 text-xs disabled:opacity-50" onClick={() => void compress()}>
          {compressing ? t("chat.compressing") : t("chat.compress")}
        </button>
      )}
    </div>
  );
}

interface Preview {
  system?: string;
  messages?: { role?: string; content?: string; preview?: string }[];
  tools?: { name?: string; description?: string }[];
  est_tokens?: number;
}

export function ContextPreviewButton() {
  useLang();
  const { currentId } = useChat();
  const [preview, setPreview] = useState<Preview | null>(null);
  const open = () => {
    if (!currentId) return;
    api.contextPreview(currentId).then(
      (a) => setPreview((a as Preview) ?? {}),
      () => {},
    );
  };
  return (
    <>
      <button type="button" className="icon-btn" title={t("chat.preview")} aria-label={t("chat.preview")} disabled={!currentId}
        onClick={open}>
        <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
          strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
          <circle cx="12" cy="12" r="3" />
        </svg>
      </button>
      {preview && <PreviewDialog preview={preview} onClose={() => setPreview(null)} />}
    </>
  );
}

function PreviewDialog({ preview, onClose }: { preview: Preview; onClose(): void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onClose);
  const msgs = preview.messages ?? [];
  const tools = preview.tools ?? [];
  return (
    <div data-testid="preview-backdrop" className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6"
      onClick={onClose}>
      <div ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-label={t("chat.preview")} className="card flex max-h-full w-[760px] max-w-full flex-col overflow-hidden p-4 text-sm"
        onClick={(e) => e.stopPropagation()}>
        <div className="mb-2 flex items-center gap-3">
          <h2 className="flex-1 font-semibold">{t("chat.preview")}</h2>
          <span className="text-xs opacity-70">
            {Math.max(0, msgs.length - 1)} {t("chat.previewMsgsCount")}
          </span>
          <span className="text-xs opacity-70">
            {tools.length} {t("chat.previewToolsShort")}
          </span>
          <span className="text-xs opacity-70">
            {t("chat.previewTokens")} ~{preview.est_tokens ?? 0}
          </span>
          <button type="button" className="icon-btn" title={t("common.close")} aria-label={t("common.close")} onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="min-h-0 flex-1 space-y-3 overflow-y-auto" tabIndex={0}>
          <section>
            <h3 className="mb-1 text-xs font-semibold opacity-70">{t("chat.previewSystem")}</h3>
            <pre className="whitespace-pre-wrap break-words rounded bg-black/5 p-2 text-xs dark:bg-white/5">{preview.system ?? ""}</pre>
          </section>
          <section>
            <h3 className="mb-1 text-xs font-semibold opacity-70">{t("chat.previewMsgs")}</h3>
            <div className="space-y-1 text-xs">
              {msgs.slice(1).map((m, i) => (
                <div key={i}>
                  <b className="font-mono">{m.role}</b> {m.preview}
                  {(m.content?.length ?? 0) > (m.preview?.length ?? 0) ? "…" : ""}
                </div>
              ))}
            </div>
          </section>
          <section>
            <h3 className="mb-1 text-xs font-semibold opacity-70">{t("chat.previewTools")}</h3>
            <div className="flex flex-wrap gap-1">
              {tools.map((tool, i) => (
                <span key={i} className="chip" title={tool.description}>{tool.name}</span>
              ))}
            </div>
          </section>
        </div>
      </div>
    </div>
  );
}
