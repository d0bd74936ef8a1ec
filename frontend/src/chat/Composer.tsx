// The composer: the text area, attachments (images, documents, web pages, dropped paths), the
// stop command of background jobs and the row of the current session's send queue.
import { useEffect, useImperativeHandle, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode, type Ref } from "react";
import { api, errorText } from "../api";
import { t, useLang } from "../i18n";
import { Switch } from "../theme/Switch";
import { imeKey } from "../theme/dialog";
import { composeItem, dragTarget, moveItem, stopCommand, withDropped, type AttachedDoc, type AttachedImage, type QueuedItem } from "./compose";
import { CloseIcon, FileIcon, ImageIcon, LinkIcon, PaperclipIcon, QueueIcon, SendIcon, StopIcon } from "./composerIcons";

export interface ComposerHandle {
  setText(text: string): void;
  insertDropped(paths: string[]): void;
  showError(text: string): void;
}

interface Props {
  ref?: Ref<ComposerHandle>;
  currentId: string;
  busy: boolean;
  queue: QueuedItem[];
  paused: boolean;
  onSubmit(session: string, item: QueuedItem): void;
  onStop(): void;
  onEntry(content: string): void;
  onQueue(queue: QueuedItem[]): void;
  onResume(): void;
  approvals: ReactNode;
  subagents: ReactNode;
  tools: { before: ReactNode[]; after: ReactNode[] };
}

const AREA_MAX = 160;

// A file is read whole into the page, so one over its bound is refused before it is read: an
// image as large as the providers take, a document as large as the extraction takes (in MiB:
// 50 MiB is 52,428,800 bytes, and the texts say MiB).
const IMAGE_MAX_BYTES = 20 << 20;
const DOC_MAX_BYTES = 50 << 20;
const MIB = 1 << 20;

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("unreadable")));
    reader.onerror = () => reject(reader.error ?? new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

function QueueRow({ queue, paused, onQueue, onResume }: { queue: QueuedItem[]; paused: boolean; onQueue(q: QueuedItem[]): void; onResume(): void }) {
  useLang();
  const chips = useRef<(HTMLElement | null)[]>([]);
  const queueRef = useRef(queue);
  queueRef.current = queue;
  const drag = useRef<number | null>(null);
  useEffect(() => {
    const move = (e: MouseEvent) => {
      const from = drag.current;
      if (from === null) return;
      const middles = queueRef.current.map((_, i) => {
        const r = chips.current[i]?.getBoundingClientRect();
        return r ? r.left + r.width / 2 : Infinity;
      });
      const to = dragTarget(middles, from, e.clientX);
      if (to === from) return;
      const next = moveItem(queueRef.current, from, to);
      queueRef.current = next;
      onQueueRef.current(next);
      drag.current = to;
    };
    const up = () => {
      drag.current = null;
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
    return () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    };
  }, []);
  const onQueueRef = useRef(onQueue);
  onQueueRef.current = onQueue;
  const remove = (i: number) => onQueue(queue.filter((_, j) => j !== i));
  return (
    <div className="flex flex-wrap items-center gap-2 text-xs text-neutral-600 dark:text-neutral-300" data-queue-row>
      <span className="flex items-center gap-1"><QueueIcon size={14} />{queue.length} {t("chat.queued")}</span>
      {queue.map((item, i) => (
        <span key={i} ref={(el) => void (chips.current[i] = el)} title={t("chat.queueDragHint")} data-queue-chip={i}
          className="chip flex max-w-[220px] cursor-grab items-center gap-1 select-none"
          onMouseDown={(e) => {
            if (e.button === 0) drag.current = i;
          }}
          onDoubleClick={() => remove(i)}>
          <span className="font-semibold">{i + 1}</span>
          <span className="truncate">{item.bubble.split("\n")[0]}</span>
          <button type="button" className="shrink-0 opacity-60 hover:opacity-100" aria-label={t("common.remove")} onMouseDown={(e) => e.stopPropagation()} onClick={() => remove(i)}>
            <CloseIcon size={12} />
          </button>
        </span>
      ))}
      {paused && (
        <>
          <span className="text-amber-700 dark:text-amber-400" data-queue-paused>{t("chat.queuePaused")}</span>
          <button type="button" className="pill-outline !px-2.5 !py-0.5 text-xs" data-resume onClick={onResume}>{t("chat.resumeQueue")}</button>
        </>
      )}
      <button type="button" className="pill-outline !px-2.5 !py-0.5 text-xs" data-queue-clear onClick={() => onQueue([])}>{t("chat.clearAll")}</button>
    </div>
  );
}

export function Composer(props: Props) {
  const { ref, currentId, busy, queue, paused, onSubmit, onStop, onEntry, onQueue, onResume, approvals, subagents, tools } = props;
  useLang();
  const [text, setText] = useState("");
  const [images, setImages] = useState<AttachedImage[]>([]);
  const [docs, setDocs] = useState<AttachedDoc[]>([]);
  // Reads under way: documents and web pages being turned into text, images being read. A
  // count, as reads overlap (two pastes); a send waits until none is left.
  const [parses, setParses] = useState(0);
  const [imageReads, setImageReads] = useState(0);
  const parsing = parses > 0;
  const reading = parsing || imageReads > 0;
  const [error, setError] = useState("");
  const [menu, setMenu] = useState(false);
  const [urlOpen, setUrlOpen] = useState(false);
  const [url, setUrl] = useState("");
  const [parseContent, setParseContent] = useState(true);
  const area = useRef<HTMLTextAreaElement>(null);
  const imageInput = useRef<HTMLInputElement>(null);
  const docInput = useRef<HTMLInputElement>(null);
  const urlInput = useRef<HTMLInputElement>(null);
  const composing = useRef(false);

  useImperativeHandle(ref, () => ({
    setText: (v) => {
      setText(v);
      area.current?.focus();
    },
    insertDropped: (paths) => setText((old) => withDropped(old, paths)),
    showError: setError,
  }), []);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, AREA_MAX)}px`;
  }, [text]);

  useEffect(() => {
    if (urlOpen) urlInput.current?.focus();
  }, [urlOpen]);

  // A press anywhere outside the attach menu closes it.
  const menuBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if (!menuBox.current?.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menu]);

  const attached = images.length > 0 || docs.length > 0;

  const addImages = async (files: File[], naming: (f: File) => string = (f) => f.name) => {
    if (!files.length) return;
    setImageReads((n) => n + 1);
    try {
      for (const f of files) {
        const name = naming(f);
        if (f.size > IMAGE_MAX_BYTES) {
          setError(t("chat.imageTooBig", { mb: IMAGE_MAX_BYTES / MIB, name }));
          continue;
        }
        try {
          const dataUrl = await readDataUrl(f);
          setImages((list) => [...list, { name, dataUrl }]);
        } catch {
          setError(t("chat.imageReadFailed") + (name || "clipboard"));
        }
      }
    } finally {
      setImageReads((n) => n - 1);
    }
  };

  const addDocs = async (files: File[]) => {
    setParses((n) => n + 1);
    try {
      for (const f of files) {
        if (f.size > DOC_MAX_BYTES) {
          setError(t("chat.fileTooBig", { mb: DOC_MAX_BYTES / MIB, name: f.name }));
          continue;
        }
        try {
          const data = await readDataUrl(f);
          const answer = (await api.extractFile(f.name, data)) as { text?: unknown } | null;
          const got = typeof answer?.text === "string" ? answer.text : "";
          if (got) setDocs((list) => [...list, { name: f.name, text: got }]);
        } catch (e) {
          setError(`${t("chat.parseFailed")}${f.name} — ${errorText(e)}`);
        }
      }
    } finally {
      setParses((n) => n - 1);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (!files.length) return;
    e.preventDefault();
    setError("");
    const pics = files.filter((f) => f.type.startsWith("image/"));
    const others = files.filter((f) => !f.type.startsWith("image/"));
    void addImages(pics, (f) => (!f.name || f.name === "image.png" ? `${t("chat.pastedImage")}_${Date.now()}.png` : f.name));
    if (others.length) void addDocs(others);
  };

  const addUrl = async () => {
    const address = url.trim();
    if (!address || parsing) return;
    setError("");
    if (!parseContent) {
      setDocs((list) => [...list, { name: address, text: address }]);
      setUrl("");
      setUrlOpen(false);
      return;
    }
    setParses((n) => n + 1);
    try {
      const answer = ((await api.fetchWebpage(address)) ?? {}) as { title?: unknown; text?: unknown };
      const title = typeof answer.title === "string" ? answer.title : "";
      const body = typeof answer.text === "string" ? answer.text : "";
      setDocs((list) => [...list, { name: title || address, text: `来源：${address}\n\n${title ? `# ${title}\n\n` : ""}${body}` }]);
      setUrl("");
      setUrlOpen(false);
    } catch (e) {
      setError(t("chat.webFetchFailed") + errorText(e));
    } finally {
      setParses((n) => n - 1);
    }
  };

  const send = () => {
    const trimmed = text.trim();
    const job = stopCommand(trimmed);
    if (job) {
      setText("");
      const session = currentId;
      api.cancelShell(job).then(
        () => session && onEntry(`⏹ 已请求停止后台命令 ${job}（进程即将终止）。`),
        (e: unknown) => session && onEntry(`⚠️ ${errorText(e)}`),
      );
      return;
    }
    if ((!trimmed && !attached) || !currentId) return;
    // What is still being read would miss this message and ride on the next one.
    if (reading) return;
    const item = composeItem(trimmed, images, docs);
    setText("");
    setImages([]);
    setDocs([]);
    setError("");
    onSubmit(currentId, item);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey) return;
    if (composing.current || imeKey(e.nativeEvent)) return;
    e.preventDefault();
    send();
  };

  const placeholder = !currentId ? t("chat.selectFirst") : busy ? t("chat.busyPlaceholder") : t("chat.inputPlaceholder");
  const canSend = !!currentId && (!!text.trim() || attached) && !reading;
  // The send button says why it waits.
  const sendTitle = reading ? t("chat.parsing") : t("common.send");
  const trayShown = attached || parsing || !!error;

  return (
    <div className="flex flex-col gap-2" data-composer>
      {queue.length > 0 && <QueueRow queue={queue} paused={paused} onQueue={onQueue} onResume={onResume} />}
      {approvals}
      {trayShown && (
        <div className="flex flex-wrap items-center gap-2" data-tray>
          {images.map((img, i) => (
            <div key={`i${i}`} className="group relative size-14 overflow-hidden rounded-lg border border-neutral-200 dark:border-neutral-700" title={img.name} data-tray-image>
              <img src={img.dataUrl} alt={img.name} className="size-full object-cover" />
              <button type="button" aria-label={t("common.remove")} title={t("common.remove")}
                className="absolute top-0.5 right-0.5 hidden rounded-full bg-black/60 p-0.5 text-white group-hover:block"
                onClick={() => setImages((list) => list.filter((_, j) => j !== i))}>
                <CloseIcon size={12} />
              </button>
            </div>
          ))}
          {docs.map((d, i) => (
            <span key={`d${i}`} className="chip flex items-center gap-1.5 text-xs" data-tray-doc={d.name}>
              {d.name.startsWith("http") ? <LinkIcon size={13} /> : <FileIcon size={13} />}
              <span className="max-w-[160px] truncate" title={d.name}>{d.name}</span>
              <button type="button" aria-label={t("common.remove")} title={t("common.remove")} className="opacity-60 hover:opacity-100"
                onClick={() => setDocs((list) => list.filter((_, j) => j !== i))}>
                <CloseIcon size={12} />
              </button>
            </span>
          ))}
          {parsing && <span className="text-xs text-neutral-600 dark:text-neutral-400" data-parsing>{t("chat.parsing")}</span>}
          {error && <span className="max-w-full truncate text-xs text-red-700 dark:text-red-400" title={error} data-attach-error>{error}</span>}
          {attached && (
            <button type="button" className="text-xs text-neutral-600 underline-offset-2 hover:underline dark:text-neutral-400" data-clear-attachments
              onClick={() => {
                setImages([]);
                setDocs([]);
                setError("");
              }}>
              {t("chat.clearAll")}
            </button>
          )}
        </div>
      )}
      {urlOpen && (
        <div className="flex items-center gap-2" data-url-row>
          <input ref={urlInput} className="field min-w-0 flex-1" value={url} placeholder={t("chat.urlPlaceholder")}
            onChange={(e) => setUrl(e.target.value)}
            onKeyDown={(e) => {
              if (imeKey(e.nativeEvent)) return;
              if (e.key === "Enter") {
                e.preventDefault();
                void addUrl();
              } else if (e.key === "Escape") setUrlOpen(false);
            }} />
          <Switch on={parseContent} onChange={setParseContent} size="sm" label={t("chat.parseContent")} title={t("chat.parseContent")} />
          <span className="text-xs text-neutral-600 dark:text-neutral-400">{t("chat.parseContent")}</span>
          <button type="button" className="pill-outline !px-3 !py-1 text-xs" disabled={!url.trim() || parsing} data-url-add onClick={() => void addUrl()}>
            {t("common.add")}
          </button>
          <button type="button" className="icon-btn" aria-label={t("common.close")} onClick={() => setUrlOpen(false)}><CloseIcon size={14} /></button>
        </div>
      )}
      {subagents}
      {/* The text area draws no ring of its own: its box wears the keyboard focus ring. */}
      <div className="card flex flex-col gap-1 px-3 pt-2.5 pb-2 outline-neutral-900 has-[textarea:focus-visible]:outline-2 has-[textarea:focus-visible]:outline-offset-2 dark:outline-neutral-100"
        data-composer-box>
        <textarea ref={area} rows={1} value={text} disabled={!currentId} placeholder={placeholder}
          className="max-h-[160px] min-h-[80px] w-full resize-none bg-transparent text-sm outline-none disabled:cursor-not-allowed"
          onChange={(e) => setText(e.target.value)} onKeyDown={onKeyDown} onPaste={onPaste}
          onCompositionStart={() => (composing.current = true)} onCompositionEnd={() => (composing.current = false)} />
        <div className="flex items-center gap-1">
          {tools.before}
          <div ref={menuBox} className="relative">
            <button type="button" className="icon-btn" title={t("chat.attach")} aria-label={t("chat.attach")} disabled={!currentId || busy} data-attach
              onClick={() => setMenu((m) => !m)}>
              <PaperclipIcon size={16} />
            </button>
            {menu && (
              <div className="card absolute bottom-full left-0 z-30 mb-2 flex w-64 flex-col py-1 text-sm" data-attach-menu>
                {([
                  ["chat.uploadImages", <ImageIcon size={15} />, () => imageInput.current?.click()],
                  ["chat.uploadDocs", <FileIcon size={15} />, () => docInput.current?.click()],
                  ["chat.addUrl", <LinkIcon size={15} />, () => setUrlOpen(true)],
                ] as const).map(([key, icon, act]) => (
                  <button key={key} type="button" className="flex items-center gap-2 px-3 py-1.5 text-left hover:bg-neutral-100 dark:hover:bg-neutral-800" data-menu={key}
                    onClick={() => {
                      setMenu(false);
                      act();
                    }}>
                    {icon}
                    {t(key)}
                  </button>
                ))}
              </div>
            )}
            <input ref={imageInput} type="file" accept="image/*" multiple hidden data-image-input
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = "";
                setError("");
                void addImages(files);
              }} />
            <input ref={docInput} type="file" accept=".xlsx,.xls,.csv,.docx,.txt,.md" multiple hidden data-doc-input
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = "";
                setError("");
                void addDocs(files);
              }} />
          </div>
          {tools.after}
          <div className="ml-auto flex items-center gap-1.5">
            {busy && canSend && (
              <button type="button" className="icon-btn" title={t("chat.enqueue")} aria-label={t("chat.enqueue")} data-enqueue onClick={send}>
                <SendIcon size={16} />
              </button>
            )}
            {busy ? (
              <button type="button" className="accent-solid flex size-8 items-center justify-center rounded-full" title={t("chat.stop")} aria-label={t("chat.stop")} data-stop onClick={onStop}>
                <StopIcon size={16} />
              </button>
            ) : (
              <button type="button" className="accent-solid flex size-8 items-center justify-center rounded-full disabled:opacity-40" title={sendTitle} aria-label={sendTitle}
                disabled={!canSend} data-send onClick={send}>
                <SendIcon size={16} />
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
