// The message list: the shown messages with time and compression dividers, then the live turn
// of the current session.
import { memo, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { t, useLang } from "../i18n";
import { FileCard, RunningChip, ToolCard, type ToolCall } from "./cards";
import { dividers } from "./compose";
import type { LiveTurn } from "./context";
import { Markdown } from "./formatted";
import { MessageView, ThinkingBlock, type MessageEntry, type Preview } from "./Message";

function Divider({ label, title }: { label: string; title?: string }) {
  return (
    <div className="flex items-center gap-3 py-1 text-xs text-neutral-600 dark:text-neutral-400" title={title} data-divider>
      <span className="h-px flex-1 bg-neutral-200 dark:bg-neutral-700" />
      <span>{label}</span>
      <span className="h-px flex-1 bg-neutral-200 dark:bg-neutral-700" />
    </div>
  );
}

const Shown = memo(function Shown({ messages, dark, onPreview }: { messages: MessageEntry[]; dark: boolean; onPreview: (p: Preview) => void }) {
  const lang = useLang();
  const labels = useMemo(() => dividers(messages), [messages]);
  void lang;
  return (
    <>
      {messages.map((m, i) => (
        <div key={i} className="contents">
          {labels[i] && <Divider label={labels[i]!} />}
          {m.role === "system" ? (
            <Divider label={t("chat.compressedDivider")} title={m.content} />
          ) : (
            <MessageView entry={m} dark={dark} onPreview={onPreview} />
          )}
        </div>
      ))}
    </>
  );
});

function LiveText({ text, dark }: { text: string; dark: boolean }) {
  return (
    <div className="max-w-full overflow-hidden rounded-2xl border border-neutral-200 bg-white px-3.5 py-2 text-sm contain-layout contain-paint dark:border-neutral-700 dark:bg-neutral-900" data-live-text>
      <Markdown text={text} dark={dark} live />
      <span className="ml-0.5 inline-block h-4 w-1.5 animate-pulse rounded-sm bg-neutral-500 align-middle dark:bg-neutral-400" data-caret />
    </div>
  );
}

const param = (c: ToolCall, k: string) => {
  const p = c.params as Record<string, unknown> | undefined;
  return typeof p?.[k] === "string" ? (p[k] as string) : undefined;
};

export function LiveBlock({ live, dark }: { live: LiveTurn; dark: boolean }) {
  useLang();
  return (
    <div className="flex w-full max-w-[85%] flex-col items-stretch gap-2 self-start" data-live>
      {live.cards.map((card, i) => {
        const calls = card.calls ?? [];
        const sent = calls.filter((c) => c.tool === "send_file" && c.ok);
        return (
          <div key={i} className="flex flex-col gap-2" data-live-card>
            {/* The text the model wrote before these calls, above them as it was streamed. */}
            {card.visible.trim() && (
              <div className="max-w-full overflow-hidden rounded-2xl border border-neutral-200 bg-white px-3.5 py-2 text-sm contain-layout contain-paint dark:border-neutral-700 dark:bg-neutral-900" data-bubble>
                <Markdown text={card.visible} dark={dark} />
              </div>
            )}
            {!card.calls && (card.pending ?? []).map((p, j) => <RunningChip key={j} tool={p.tool} summary={p.summary} />)}
            {calls.map((c, j) => (c.tool === "send_file" && c.ok ? null : <ToolCard key={j} call={c} />))}
            {sent.map((c, j) => {
              const bytes = (c.result as { bytes?: unknown } | null | undefined)?.bytes;
              return <FileCard key={j} path={param(c, "path") ?? ""} note={param(c, "note")} bytes={typeof bytes === "number" ? bytes : undefined} />;
            })}
          </div>
        );
      })}
      {live.think.trim() && <ThinkingBlock text={live.think} live />}
      {live.text ? (
        <LiveText text={live.text} dark={dark} />
      ) : (
        <div className="flex gap-1 px-2 py-3" data-dots>
          {[0, 1, 2].map((i) => (
            <span key={i} className="size-1.5 animate-bounce rounded-full bg-neutral-400" style={{ animationDelay: `${i * 150}ms` }} />
          ))}
        </div>
      )}
    </div>
  );
}

export function MessageList(props: {
  messages: MessageEntry[];
  live: LiveTurn | null;
  liveTick: number;
  runningHere: boolean;
  visible: boolean;
  dark: boolean;
  onPreview: (p: Preview) => void;
}) {
  const { messages, live, liveTick, runningHere, visible, dark, onPreview } = props;
  useLang();
  const box = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  // Whether the list follows its end: set by every scroll to the end, cleared when the user
  // scrolls up, set again when the user comes back to the end.
  const follow = useRef(true);
  const lastTop = useRef(0);
  // The list's own scroll only: scrolling an element into view would move the frame around it too.
  const toEnd = (smooth: boolean) => {
    const el = box.current;
    follow.current = true;
    // Not every host has it on elements (jsdom).
    if (el) el.scrollTo?.({ top: el.scrollHeight, behavior: smooth ? "smooth" : "instant" });
  };
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < 4) follow.current = true;
    else if (el.scrollTop < lastTop.current) follow.current = false;
    lastTop.current = el.scrollTop;
  };
  useLayoutEffect(() => {
    toEnd(visibleRef.current);
  }, [messages, live, liveTick, runningHere]);
  useEffect(() => {
    if (!visible) return;
    const id = requestAnimationFrame(() => toEnd(false));
    return () => cancelAnimationFrame(id);
  }, [visible]);
  // Content that grows later (a diagram drawn, an image or formula loaded) keeps a following list
  // at its end.
  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => {
      if (follow.current) toEnd(visibleRef.current);
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return (
    <div ref={box} className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-5 py-4" data-message-list onScroll={onScroll}>
      {!messages.length && !runningHere && (
        <div className="m-auto max-w-md text-center text-sm text-neutral-600 dark:text-neutral-400" data-empty-hint>{t("chat.emptyHint")}</div>
      )}
      <div ref={content} className="flex flex-col gap-3">
        <div className="flex flex-col gap-3" data-shown>
          <Shown messages={messages} dark={dark} onPreview={onPreview} />
        </div>
        {live && <LiveBlock live={live} dark={dark} />}
      </div>
    </div>
  );
}
