// Background shell jobs: the toolbar button with its badge and popover, and the log panel.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api, errorText, useBackendEvent } from "../api";
import { t, useLang } from "../i18n";
import { useDialogFocus } from "../theme/dialog";
import { Popover } from "./popover";
import { elapsedText, LogBuffer, logStep, nearEnd, stampText, type LogLine, type LogView } from "./sideLogic";

interface Job {
  job_id: string;
  command: string;
  session_id?: string;
  startedAt: number;
  elapsed_ms: number;
}

interface JobEvent {
  phase?: string;
  job_id?: string;
  command?: string;
  session_id?: string;
}

const TerminalIcon = ({ className = "" }: { className?: string }) => (
  <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
    strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" className={`shrink-0 ${className}`}>
    <rect x="3" y="4" width="18" height="16" rx="2.5" />
    <path d="M7 9l3 3-3 3M12.5 15H17" />
  </svg>
);

const isEnd = (phase: unknown) => phase === "done" || phase === "killed";

export function ShellJobsButton() {
  useLang();
  const [jobs, setJobs] = useState<Job[]>([]);
  const [stopping, setStopping] = useState<string[]>([]);
  const [clock, setClock] = useState(() => Date.now());
  const [open, setOpen] = useState(false);
  const [logJob, setLogJob] = useState<Job | null>(null);

  useEffect(() => {
    api.listRunningShells().then(
      (a) => {
        if (!Array.isArray(a)) return;
        const now = Date.now();
        setJobs(
          a.map((j: Record<string, unknown>) => {
            const ms = typeof j.elapsed_ms === "number" ? j.elapsed_ms : 0;
            return { job_id: String(j.job_id ?? ""), command: String(j.command ?? ""), session_id: j.session_id as string | undefined, startedAt: now - ms, elapsed_ms: ms };
          }),
        );
      },
      () => {},
    );
  }, []);

  useBackendEvent<JobEvent>("shell-job", (p) => {
    if (!p || typeof p !== "object" || typeof p.job_id !== "string") return;
    const id = p.job_id;
    if (p.phase === "started") {
      const job = { job_id: id, command: p.command ?? "", session_id: p.session_id, startedAt: Date.now(), elapsed_ms: 0 };
      setJobs((old) => (old.some((j) => j.job_id === id) ? old : [...old, job]));
    } else if (isEnd(p.phase)) {
      setJobs((old) => old.filter((j) => j.job_id !== id));
      setStopping((old) => old.filter((s) => s !== id));
    }
  });

  const any = jobs.length > 0;
  useEffect(() => {
    if (!any) return;
    setClock(Date.now());
    const timer = setInterval(() => setClock(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [any]);

  const stop = (id: string) => {
    setStopping((old) => (old.includes(id) ? old : [...old, id]));
    api.cancelShell(id).catch((e) => {
      console.error("cancel shell failed:", e);
      setStopping((old) => old.filter((s) => s !== id));
    });
  };

  return (
    <div className="relative">
      {/* The badge's count is part of the spoken name, as it is of what is seen. The sky steps keep
          the icon at 3:1 on its button and the count at 4.5:1 on its badge, in both themes. */}
      <button type="button" data-testid="jobs-button" title={t("chat.bgJobs")} aria-label={any ? `${t("chat.bgJobs")} ${jobs.length}` : t("chat.bgJobs")}
        className={`icon-btn relative ${open ? "accent-solid" : any ? "text-sky-700 dark:text-sky-400" : ""}`} onClick={() => setOpen((o) => !o)}>
        <TerminalIcon />
        {any && (
          <span data-testid="jobs-badge"
            className="absolute -right-1 -top-1 min-w-[16px] rounded-full bg-sky-700 px-1 text-center text-[10px] font-semibold leading-4 text-white">
            {jobs.length}
          </span>
        )}
      </button>
      <Popover open={open} onClose={() => setOpen(false)} label={t("chat.bgJobs")} className="w-96">
        <div className="flex items-center gap-2">
          <span className="flex-1 font-semibold">{t("chat.bgJobs")}</span>
          <span className="opacity-70">{t("chat.bgJobsCount", { n: jobs.length })}</span>
        </div>
        <p className="mb-2 mt-0.5 opacity-60">{t("chat.bgJobsHint")}</p>
        {jobs.length === 0 ? (
          <div className="opacity-60">{t("chat.bgJobsEmpty")}</div>
        ) : (
          <div className="max-h-64 space-y-1 overflow-y-auto">
            {jobs.map((j) => {
              const busy = stopping.includes(j.job_id);
              return (
                // The whole row opens the log; its command is the button the keyboard reaches, beside the stop button.
                <div key={j.job_id} data-job={j.job_id}
                  className="flex cursor-pointer items-center gap-2 rounded-lg px-2 py-1.5 hover:bg-black/5 dark:hover:bg-white/5"
                  onClick={() => {
                    setOpen(false);
                    setLogJob(j);
                  }}>
                  <TerminalIcon className="animate-pulse text-sky-700 dark:text-sky-400" />
                  <button type="button" className="min-w-0 flex-1 truncate text-left font-mono" title={j.command}>{j.command}</button>
                  <span data-testid="job-elapsed" className="shrink-0 tabular-nums opacity-70">{elapsedText(clock, j.startedAt)}</span>
                  <button type="button" data-testid="job-stop" className="pill-outline pill-hover shrink-0 px-2 py-0 disabled:opacity-50"
                    title={`${t("chat.stop")} ${j.job_id}`} disabled={busy}
                    onClick={(e) => {
                      e.stopPropagation();
                      stop(j.job_id);
                    }}>
                    {busy ? "…" : t("chat.stop")}
                  </button>
                </div>
              );
            })}
          </div>
        )}
      </Popover>
      {logJob && createPortal(<LogPanel job={logJob} onStop={stop} onClose={() => setLogJob(null)} />, document.body)}
    </div>
  );
}

const LogRow = memo(function LogRow({ line }: { line: LogLine }) {
  return (
    <div className={`flex gap-2 [contain-intrinsic-size:auto_16px] [content-visibility:auto] ${line.stream === "err" ? "text-red-300" : ""}`}>
      <span className="shrink-0 select-none text-neutral-400">{stampText(line.ts_ms)}</span>
      <span className="whitespace-pre-wrap break-all">{line.text}</span>
    </div>
  );
});

const EMPTY_LOG: LogView = { first: 0, lines: [] };

function LogPanel({ job, onStop, onClose }: { job: Job; onStop(id: string): void; onClose(): void }) {
  useLang();
  // Batches land in the buffer as they come and are drawn once per frame: a busy job sends many
  // a frame. A frame adds a bounded number of new rows (older ones keep their keys) and takes
  // another frame for the rest.
  const [view, setView] = useState<LogView>(EMPTY_LOG);
  const log = useRef<LogBuffer>(null);
  log.current ??= new LogBuffer();
  const drawn = useRef<LogView>(EMPTY_LOG);
  const frame = useRef(0);
  const [ended, setEnded] = useState(false);
  const [error, setError] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(panel, onClose);
  const follow = useRef(true);
  const id = job.job_id;

  const draw = () => {
    frame.current = 0;
    const target = log.current!.view();
    drawn.current = logStep(drawn.current, target);
    setView(drawn.current);
    if (drawn.current !== target) frame.current = requestAnimationFrame(draw);
  };
  const redraw = () => {
    if (!frame.current) frame.current = requestAnimationFrame(draw);
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  useEffect(() => {
    log.current!.reset([]);
    redraw();
    setEnded(false);
    setError("");
    let gone = false;
    api.getShellDetail(id).then(
      (a) => {
        const logs = (a as { logs?: unknown } | null)?.logs;
        if (gone || !Array.isArray(logs)) return;
        log.current!.reset(logs as LogLine[]);
        redraw();
      },
      (e) => !gone && setError(errorText(e)),
    );
    return () => {
      gone = true;
    };
  }, [id]);

  useBackendEvent<{ job_id?: string; lines?: unknown }>("shell-job-log", (p) => {
    if (p?.job_id !== id || !Array.isArray(p.lines) || !p.lines.length) return;
    log.current!.append(p.lines as LogLine[]);
    redraw();
  });
  useBackendEvent<JobEvent>("shell-job", (p) => {
    if (p?.job_id === id && isEnd(p.phase)) setEnded(true);
  });

  useLayoutEffect(() => {
    const el = box.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [view]);

  return (
    <div data-testid="log-backdrop" className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6" onClick={onClose}>
      <div ref={panel} tabIndex={-1} role="dialog" aria-modal="true" aria-label={t("chat.shellLog")} data-testid="log-panel"
        className="card flex h-[70vh] w-[820px] max-w-full flex-col overflow-hidden p-0 text-sm" onClick={(e) => e.stopPropagation()}>
        <div className="flex items-center gap-2 border-b border-black/10 px-4 py-2.5 dark:border-white/10">
          <TerminalIcon />
          <span className="font-semibold">{t("chat.shellLog")}</span>
          <span className="opacity-60">·</span>
          <span className="font-mono text-xs">{id}</span>
          {ended && <span className="chip text-xs">{t("chat.shellLogClosed")}</span>}
          <span className="flex-1" />
          {!ended && (
            <button type="button" className="rounded-full bg-red-600 px-3 py-0.5 text-xs text-white hover:bg-red-700" onClick={() => onStop(id)}>
              {t("chat.shellLogStop")}
            </button>
          )}
          <button type="button" className="icon-btn" title={t("common.close")} aria-label={t("common.close")} onClick={onClose}>✕</button>
        </div>
        <div className="truncate px-4 py-1.5 font-mono text-xs opacity-70" title={job.command}>{job.command}</div>
        <div ref={box} data-testid="log-lines"
          className="min-h-0 flex-1 overflow-y-auto bg-neutral-950 px-4 py-2 font-mono text-[11px] leading-[1.45] text-neutral-200"
          onScroll={(e) => {
            const el = e.currentTarget;
            follow.current = nearEnd(el.scrollHeight, el.scrollTop, el.clientHeight);
          }}>
          {error ? (
            <div className="text-red-400">{error}</div>
          ) : view.lines.length === 0 ? (
            <div className="opacity-60">…</div>
          ) : (
            view.lines.map((l, i) => <LogRow key={view.first + i} line={l} />)
          )}
        </div>
      </div>
    </div>
  );
}
