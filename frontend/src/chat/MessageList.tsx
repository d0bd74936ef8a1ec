// The message list: the shown messages with time and compression dividers, then the live turn
// of the current session.
import { memo, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { t, useLang } from "../i18n";
import { dividers } from "./compose";
import type { LiveTurn } from "./context";
import { MessageView, type MessageEntry, type Preview } from "./Message";

function Divider({ label, title }: { label: string; title?: string }) {
  return (
    <div className="flex items-center gap-3 py-1 text-xs text-neutral-600 dark:text-neutral-400" title={title} data-divider>
      <span className="h-px flex-1 bg-neutral-200 dark:bg-neutral-700" />
      <span>{label}</span>
      <span className="h-px flex-1 bg-neutral-200 dark:bg-neutral-700" />
    </div>
  );
}

const Entry = memo(MessageView);
const LIVE_ENTRY: MessageEntry = { role: "assistant", content: "" };

// The shown messages, then the live turn in the place that the answer replacing it will take:
// the same key and component, so the answer keeps the live turn's drawn text.
const Shown = memo(function Shown({ messages, live, dark, onPreview }: { messages: MessageEntry[]; live: LiveTurn | null; dark: boolean; onPreview: (p: Preview) => void }) {
  const lang = useLang();
  const labels = useMemo(() => dividers(messages), [messages]);
  void lang;
  const items = messages.map((m, i) => (
    <div key={i} className="contents">
      {labels[i] && <Divider label={labels[i]!} />}
      {m.role === "system" ? (
        <Divider label={t("chat.compressedDivider")} title={m.content} />
      ) : (
        <Entry entry={m} dark={dark} onPreview={onPreview} />
      )}
    </div>
  ));
  if (live)
    items.push(
      <div key={messages.length} className="contents">
        {/* The divider's place, so that the entry lines up with the stored one that follows. */}
        {null}
        <Entry entry={LIVE_ENTRY} live={live} dark={dark} onPreview={onPreview} />
      </div>,
    );
  return <>{items}</>;
});

export function MessageList(props: {
  messages: MessageEntry[];
  // The current session's messages are being read: no empty-session hint meanwhile.
  loading?: boolean;
  live: LiveTurn | null;
  liveTick: number;
  runningHere: boolean;
  visible: boolean;
  dark: boolean;
  onPreview: (p: Preview) => void;
}) {
  const { messages, loading = false, live, liveTick, runningHere, visible, dark, onPreview } = props;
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
    <div ref={box} className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-5 py-4" data-message-list aria-busy={loading || undefined}
      onScroll={onScroll}>
      {!messages.length && !runningHere && !loading && (
        <div className="m-auto max-w-md text-center text-sm text-neutral-600 dark:text-neutral-400" data-empty-hint>{t("chat.emptyHint")}</div>
      )}
      <div ref={content} className="flex flex-col gap-3">
        <div className="flex flex-col gap-3" data-shown>
          <Shown messages={messages} live={live} dark={dark} onPreview={onPreview} />
        </div>
      </div>
    </div>
  );
}
