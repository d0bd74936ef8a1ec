// One entry of the message list as the user sees it: a background-task report, the user's
// bubble, or the agent's column of thinking, media, diagram, preview, text, tool cards and files.
import { useEffect, useRef, useState } from "react";
import { convertFileSrc } from "../api";
import { t, useLang } from "../i18n";
import { useBackdropClose, useDialogFocus } from "../theme/dialog";
import { FileCard, fileName, RunningChip, ToolCard, type ToolCall } from "./cards";
import type { LiveTurn } from "./context";
import { DiagramCard, type Diagram } from "./diagram";
import { Markdown } from "./formatted";
import { MediaToolbar, ZoomViewer } from "./media";

export interface Preview {
  path: string;
  kind: "md" | "html" | "svg" | string;
}

export interface MessageEntry {
  role: string;
  content: string;
  tool_calls?: ToolCall[];
  thinking?: string;
  ts?: string;
  image?: string;
  image_path?: string;
  video?: string;
  diagram?: Diagram;
  preview?: Preview;
}

const COPIED_MS = 1200;

export function CopyButton({ text }: { text: string }) {
  useLang();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button type="button" data-copy title={t(copied ? "common.copied" : "common.copy")}
      className="flex size-6 items-center justify-center rounded-full text-neutral-400 opacity-0 transition-opacity group-hover:opacity-100 hover:bg-neutral-200/70 hover:text-neutral-700 dark:hover:bg-neutral-700/70 dark:hover:text-neutral-200"
      onClick={() => {
        navigator.clipboard?.writeText(text).then(() => setCopied(true), () => {});
      }}>
      <svg width={13} height={13} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        {copied ? <path d="M5 12.5l4.5 4.5L19 7.5" /> : <><rect x="9" y="9" width="11" height="11" rx="2" /><path d="M5 15V5a1 1 0 0 1 1-1h9" /></>}
      </svg>
    </button>
  );
}

export function ThinkingBlock({ text, live = false }: { text?: string; live?: boolean }) {
  useLang();
  const [open, setOpen] = useState(live);
  if (!text?.trim()) return null;
  return (
    <div className="rounded-xl border border-neutral-200 text-sm dark:border-neutral-700" data-thinking>
      <button type="button" className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-xs text-neutral-600 dark:text-neutral-400"
        aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={`transition-transform ${open ? "rotate-90" : ""}`}>›</span>
        {t(live ? "chat.thinking" : "chat.thinkLabel")}
        {live && <span className="size-1.5 animate-pulse rounded-full bg-neutral-400" />}
      </button>
      {open && (
        <div className="max-h-56 overflow-auto border-t border-neutral-200 px-3 py-2 text-xs whitespace-pre-wrap text-neutral-600 dark:border-neutral-700 dark:text-neutral-300">
          {text}
        </div>
      )}
    </div>
  );
}

function ImagePart({ src, path }: { src: string; path?: string }) {
  const [zoom, setZoom] = useState(false);
  return (
    <div className="flex w-fit max-w-full flex-col gap-1" data-image>
      <img src={src} alt="tool output" className="max-h-96 w-fit rounded-xl border border-neutral-200 dark:border-neutral-700" />
      <MediaToolbar source={src} path={path} fileName={path ? fileName(path) : "image.png"} onZoom={() => setZoom(true)} />
      {zoom && <ZoomViewer image={src} onClose={() => setZoom(false)} />}
    </div>
  );
}

const previewIcon = (kind: string) => (kind === "html" ? "🌐" : kind === "md" ? "📄" : "🖼");

function PreviewButton({ preview, onOpen }: { preview: Preview; onOpen: (p: Preview) => void }) {
  return (
    <button type="button" data-preview={preview.path} onClick={() => onOpen(preview)}
      className="flex w-fit items-center gap-2 rounded-xl border border-neutral-200 bg-white px-3 py-2 text-sm hover:bg-neutral-50 dark:border-neutral-700 dark:bg-neutral-900 dark:hover:bg-neutral-800">
      <span>{previewIcon(preview.kind)}</span>
      <span className="font-mono text-xs">{fileName(preview.path)}</span>
      <span className="text-xs text-neutral-600 dark:text-neutral-400">点击预览</span>
    </button>
  );
}

const param = (c: ToolCall, k: string) => {
  const p = c.params as Record<string, unknown> | undefined;
  return typeof p?.[k] === "string" ? (p[k] as string) : undefined;
};

function sentFile(c: ToolCall, key: string) {
  const bytes = (c.result as { bytes?: unknown } | null | undefined)?.bytes;
  return <FileCard key={key} path={param(c, "path") ?? ""} note={param(c, "note")} bytes={typeof bytes === "number" ? bytes : undefined} />;
}

// The answer's text. The running turn's text and the stored answer that replaces it are the same
// element (key "text" in the same column) of the same width rule: its drawn pieces stay in the
// page, and the swap lays out only what changed instead of the whole answer anew.
function TextPart({ text, dark, live }: { text: string; dark: boolean; live: boolean }) {
  return (
    <div className="flex flex-col items-start gap-1">
      {/* Contained and clipped: nothing an answer draws reaches outside it. */}
      <div className="max-w-full overflow-hidden rounded-2xl border border-neutral-200 bg-white px-3.5 py-2 text-sm contain-layout contain-paint dark:border-neutral-700 dark:bg-neutral-900"
        data-bubble={live ? undefined : ""} data-live-text={live ? "" : undefined}>
        <Markdown text={text} dark={dark} live={live} />
        {live && <span className="ml-0.5 inline-block h-4 w-1.5 animate-pulse rounded-sm bg-neutral-500 align-middle dark:bg-neutral-400" data-caret />}
      </div>
      {!live && <CopyButton text={text} />}
    </div>
  );
}

// The running turn's parts: each tool round (the text written before its calls, the calls
// announced or done, the files sent), the thinking so far, then the text with a caret or, before
// any text, three bouncing dots.
function liveParts(live: LiveTurn, dark: boolean) {
  return [
    ...live.cards.map((card, i) => {
      const calls = card.calls ?? [];
      return (
        <div key={`card-${i}`} className="flex flex-col gap-2" data-live-card>
          {/* The text the model wrote before these calls, above them as it was streamed. */}
          {card.visible.trim() && (
            <div className="max-w-full overflow-hidden rounded-2xl border border-neutral-200 bg-white px-3.5 py-2 text-sm contain-layout contain-paint dark:border-neutral-700 dark:bg-neutral-900" data-bubble>
              <Markdown text={card.visible} dark={dark} />
            </div>
          )}
          {!card.calls && (card.pending ?? []).map((p, j) => <RunningChip key={j} tool={p.tool} summary={p.summary} />)}
          {calls.map((c, j) => (c.tool === "send_file" && c.ok ? null : <ToolCard key={j} call={c} />))}
          {calls.filter((c) => c.tool === "send_file" && c.ok).map((c, j) => sentFile(c, String(j)))}
        </div>
      );
    }),
    live.think.trim() ? <ThinkingBlock key="think-live" text={live.think} live /> : null,
    live.text ? (
      <TextPart key="text" text={live.text} dark={dark} live />
    ) : (
      <div key="dots" className="flex gap-1 px-2 py-3" data-dots>
        {[0, 1, 2].map((i) => (
          <span key={i} className="size-1.5 animate-bounce rounded-full bg-neutral-400" style={{ animationDelay: `${i * 150}ms` }} />
        ))}
      </div>
    ),
  ];
}

/** One entry of the list; with `live`, the running turn of the current session in its place. */
export function MessageView({ entry, dark, onPreview, live }: { entry: MessageEntry; dark: boolean; onPreview: (p: Preview) => void; live?: LiveTurn }) {
  const content = entry.content ?? "";
  if (!live && entry.role === "user" && content.startsWith("[后台任务")) {
    return (
      <div className="group flex max-w-[85%] flex-col items-start gap-1 self-start" data-entry="report">
        <div className="max-h-72 overflow-auto rounded-xl border border-dashed border-neutral-300 px-3 py-2 font-mono text-xs whitespace-pre-wrap text-neutral-500 dark:border-neutral-600 dark:text-neutral-400">
          {content}
        </div>
        <CopyButton text={content} />
      </div>
    );
  }
  if (!live && entry.role === "user") {
    return (
      <div className="group flex max-w-[80%] flex-col items-end gap-1 self-end" data-entry="user">
        <div className="accent-solid rounded-2xl px-3.5 py-2 text-sm whitespace-pre-wrap">{content}</div>
        <CopyButton text={content} />
      </div>
    );
  }
  const calls = entry.tool_calls ?? [];
  return (
    <div className="group flex w-full max-w-[85%] flex-col items-stretch gap-2 self-start" data-entry={live ? undefined : "agent"} data-live={live ? "" : undefined}>
      {live ? (
        liveParts(live, dark)
      ) : (
        [
          <ThinkingBlock key="think" text={entry.thinking} />,
          entry.image ? <ImagePart key="image" src={entry.image} path={entry.image_path} /> : null,
          entry.video ? <video key="video" src={convertFileSrc(entry.video)} controls className="max-h-96 rounded-xl" data-video /> : null,
          entry.diagram ? <DiagramCard key="diagram" diagram={entry.diagram} dark={dark} /> : null,
          entry.preview ? <PreviewButton key="preview" preview={entry.preview} onOpen={onPreview} /> : null,
          content.trim() ? <TextPart key="text" text={content} dark={dark} live={false} /> : null,
          // A round's text was written before its calls: it reads above their cards.
          ...calls.map((c, i) => (c.tool === "send_file" && c.ok ? null : <ToolCard key={`tool-${i}`} call={c} />)),
          ...calls.filter((c) => c.tool === "send_file" && c.ok).map((c, i) => sentFile(c, `file-${i}`)),
        ]
      )}
    </div>
  );
}

/** The overlay of a preview button: markdown through the pipeline, anything else framed. */
export function FilePreview({ preview, dark, onClose, onEdit }: { preview: Preview; dark: boolean; onClose: () => void; onEdit: (text: string) => void }) {
  const [text, setText] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onClose);
  const backdrop = useBackdropClose(onClose);
  const url = convertFileSrc(preview.path);
  useEffect(() => {
    if (preview.kind !== "md") return;
    let live = true;
    setText(null);
    fetch(url)
      .then((r) => (r.ok ? r.text() : Promise.reject(new Error(String(r.status)))))
      .then((body) => live && setText(body), () => live && setText("(无法读取文件)"));
    return () => {
      live = false;
    };
  }, [url, preview.kind]);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-6" data-file-preview
      {...backdrop}>
      <div ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-label={preview.path}
        className="flex h-full max-h-[85vh] w-full max-w-4xl flex-col overflow-hidden rounded-2xl bg-white shadow-2xl dark:bg-neutral-900">
        <div className="flex items-center gap-2 border-b border-neutral-200 px-4 py-2.5 dark:border-neutral-700">
          <span className="min-w-0 flex-1 truncate font-mono text-xs">{preview.path}</span>
          <button type="button" className="pill-outline !px-3 !py-1 text-xs" onClick={() => {
            onEdit(`请修改 ${preview.path}：`);
            onClose();
          }}>修改此文件</button>
          <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={onClose}>✕</button>
        </div>
        {preview.kind === "md" ? (
          <div className="flex-1 overflow-auto px-5 py-4 text-sm" data-preview-body>
            {text !== null && <Markdown text={text} dark={dark} />}
          </div>
        ) : (
          <iframe src={url} title="file-preview" sandbox="allow-scripts" className="flex-1 bg-white" />
        )}
      </div>
    </div>
  );
}
