// The audit view: the whole audit log as a table (polled every 5 s), its filter, a detail dialog
// per record, deletion and clearing; above it the collapsible diagnostics card.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../../api";
import type { ViewProps } from "../../frame/views";
import { t, useLang } from "../../i18n";
import { useDialogFocus } from "../../theme/dialog";
import { BinIcon, BookmarkIcon, RefreshIcon } from "../../theme/icons";
import { useChangedAnswers } from "./poll";
import { compactJson, crashText, filterEntries, formatDuration, formatSize, successLine, successPercent, type AuditEntry, type Crash, type WorstTool } from "./format";

export const LIST_EVERY_MS = 5000;
export const DIAG_EVERY_MS = 30000;

export interface Diagnostics {
  version?: string;
  platform?: string;
  elevated?: boolean;
  uptime_secs?: number;
  remote?: { enabled?: boolean; port?: number };
  sessions?: { count?: number; messages?: number };
  tools?: { enabled?: number; total?: number };
  guardian?: { armed?: boolean } | null;
  data_dir?: string;
  files?: { name: string; exists: boolean; bytes: number }[];
  worst_tools?: WorstTool[];
  crashes?: Crash[];
}

// Near-black, white in dark (in the table as in the dialog: near-black would vanish on a dark card).
function Dot({ ok }: { ok: boolean }) {
  return <span className={`inline-block size-2 shrink-0 rounded-full ${ok ? "bg-neutral-900 dark:bg-white" : "bg-red-500"}`} data-ok={ok} />;
}

const Row = memo(function Row({ e, onOpen, onDelete }: { e: AuditEntry; onOpen: (e: AuditEntry) => void; onDelete: (id: string) => void }) {
  return (
    <tr
      onClick={() => onOpen(e)}
      // Reachable from the keyboard too: Enter or Space opens the record as a click does.
      tabIndex={0}
      onKeyDown={(ev) => {
        if (ev.target !== ev.currentTarget || (ev.key !== "Enter" && ev.key !== " ")) return;
        ev.preventDefault();
        onOpen(e);
      }}
      data-id={e.id}
      className="cursor-pointer border-t border-neutral-200 hover:bg-neutral-200/60 focus-visible:-outline-offset-2 dark:border-neutral-800 dark:hover:bg-neutral-800/60"
    >
      <td className="px-3 py-2 whitespace-nowrap text-neutral-600 dark:text-neutral-400">{e.ts}</td>
      <td className="px-3 py-2 whitespace-nowrap">{e.actor}</td>
      <td className="px-3 py-2 font-medium whitespace-nowrap">{e.action}</td>
      <td className="max-w-40 truncate px-3 py-2">{e.target}</td>
      <td className="max-w-64 truncate px-3 py-2 font-mono text-xs text-neutral-600 dark:text-neutral-400">{compactJson(e.detail)}</td>
      <td className="px-3 py-2">
        <div className="flex items-center gap-2">
          <Dot ok={e.ok} />
          <button
            type="button"
            title={t("audit.delete")}
            aria-label={t("audit.delete")}
            data-delete
            onClick={(ev) => {
              ev.stopPropagation();
              onDelete(e.id);
            }}
            className="rounded-full p-1 text-neutral-400 hover:bg-neutral-200 hover:text-red-500 dark:hover:bg-neutral-700"
          >
            <BinIcon size={14} />
          </button>
        </div>
      </td>
    </tr>
  );
});

function Pair({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="min-w-0">
      <div className="text-xs text-neutral-600 dark:text-neutral-400">{label}</div>
      <div className="truncate text-sm text-neutral-800 dark:text-neutral-100">{children}</div>
    </div>
  );
}

function DiagBody({ d }: { d: Diagnostics }) {
  const files = d.files ?? [];
  const worst = d.worst_tools ?? [];
  const crashes = d.crashes ?? [];
  const heading = "mb-2 text-xs font-semibold text-neutral-600 dark:text-neutral-300";
  return (
    <div className="mt-4 flex flex-col gap-4" data-testid="diag-body">
      <div className="grid grid-cols-2 gap-3 md:grid-cols-3">
        <Pair label={t("diag.version")}>{d.version}</Pair>
        <Pair label={t("diag.platform")}>{d.platform}</Pair>
        <Pair label={t("diag.elevated")}>{d.elevated ? t("diag.yes") : t("diag.no")}</Pair>
        <Pair label={t("diag.uptime")}>{formatDuration(d.uptime_secs ?? 0)}</Pair>
        <Pair label={t("diag.remote")}>{d.remote?.enabled ? `${t("diag.on")} :${d.remote.port ?? ""}` : t("diag.off")}</Pair>
        <Pair label={t("diag.sessions")}>
          {`${d.sessions?.count ?? 0} (${t("diag.messages")}: ${d.sessions?.messages ?? 0})`}
        </Pair>
        <Pair label={t("diag.tools")}>{`${d.tools?.enabled ?? 0} / ${d.tools?.total ?? 0}`}</Pair>
        <Pair label={t("diag.guardian")}>{d.guardian?.armed === true ? t("diag.on") : t("diag.off")}</Pair>
      </div>
      <div className="min-w-0">
        <div className={heading}>{t("diag.dataDir")}</div>
        <div className="truncate font-mono text-xs text-neutral-700 dark:text-neutral-300">{d.data_dir}</div>
      </div>
      <div>
        <div className={heading}>{t("diag.files")}</div>
        <div className="grid grid-cols-2 gap-x-6 gap-y-1 lg:grid-cols-3">
          {files.map((f) => (
            <div key={f.name} className="flex min-w-0 items-center justify-between gap-2 text-xs" data-file={f.name}>
              <span className="truncate font-mono text-neutral-700 dark:text-neutral-300">{f.name}</span>
              {f.exists ? (
                <span className="shrink-0 text-neutral-600 dark:text-neutral-400">{formatSize(f.bytes)}</span>
              ) : (
                <span className="shrink-0 text-amber-700 dark:text-amber-400">{t("diag.fileMissing")}</span>
              )}
            </div>
          ))}
        </div>
      </div>
      {worst.length > 0 && (
        <div data-testid="diag-worst">
          <div className={heading}>{t("diag.worstTools")}</div>
          {worst.map((w, i) => (
            <div key={w.id ?? i} title={w.last_err ?? ""} className="flex items-center justify-between gap-2 text-xs">
              <span className="truncate text-neutral-700 dark:text-neutral-300">{w.name}</span>
              <span className={`shrink-0 ${successPercent(w) >= 50 ? "text-neutral-600 dark:text-neutral-400" : "text-amber-700 dark:text-amber-400"}`}>{successLine(w)}</span>
            </div>
          ))}
        </div>
      )}
      <div>
        <div className={heading}>{t("diag.crashes")}</div>
        {crashes.length === 0 ? (
          <div className="text-xs text-neutral-600 dark:text-neutral-400">{t("diag.noCrashes")}</div>
        ) : (
          <pre data-testid="diag-crashes" className="max-h-48 overflow-auto font-mono text-xs whitespace-pre-wrap text-neutral-700 dark:text-neutral-300">
            {crashText(crashes)}
          </pre>
        )}
      </div>
    </div>
  );
}

function DetailDialog({ e, onClose }: { e: AuditEntry; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onClose);
  return (
    <div
      role="presentation"
      data-testid="audit-layer"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-6"
      onClick={(ev) => {
        if (ev.target === ev.currentTarget) onClose();
      }}
    >
      <div ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-label={`${e.action} · ${e.target}`} className="card max-h-[80vh] w-full max-w-2xl overflow-auto">
        <div className="flex items-start justify-between gap-3">
          <h3 className="text-sm font-semibold break-all text-neutral-800 dark:text-neutral-100">{`${e.action} · ${e.target}`}</h3>
          <button type="button" className="pill-outline pill-hover shrink-0" onClick={onClose}>
            {t("common.close")}
          </button>
        </div>
        <div className="mt-4 grid grid-cols-[auto_1fr] gap-x-4 gap-y-2 text-sm">
          <span className="text-neutral-600 dark:text-neutral-400">{t("audit.time")}</span>
          <span className="font-mono">{e.ts}</span>
          <span className="text-neutral-600 dark:text-neutral-400">{t("audit.actor")}</span>
          <span className="font-mono">{e.actor}</span>
          <span className="text-neutral-600 dark:text-neutral-400">{t("audit.result")}</span>
          <span className="flex items-center gap-2">
            <Dot ok={e.ok} />
            {e.ok ? t("toolcard.success") : t("toolcard.fail")}
          </span>
        </div>
        <pre className="mt-4 max-h-96 overflow-auto rounded-xl bg-white p-3 font-mono text-xs break-words whitespace-pre-wrap dark:bg-neutral-950">
          {JSON.stringify(e.detail, null, 2) ?? "null"}
        </pre>
      </div>
    </div>
  );
}

export default function AuditView(_props: ViewProps) {
  useLang();
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [filter, setFilter] = useState("");
  const [shown, setShown] = useState<AuditEntry | null>(null);
  const [diag, setDiag] = useState<Diagnostics | null>(null);
  const [open, setOpen] = useState(false);

  const refresh = useChangedAnswers(
    () => api.listAudit() as Promise<{ entries?: AuditEntry[] } | null>,
    (a) => setEntries(a?.entries ?? []),
  );
  const loadDiag = useChangedAnswers(
    () => api.getDiagnostics() as Promise<Diagnostics>,
    (d) => setDiag(d),
  );

  useEffect(() => {
    refresh();
    loadDiag();
    const timer = setInterval(refresh, LIST_EVERY_MS);
    return () => clearInterval(timer);
  }, [refresh, loadDiag]);

  useEffect(() => {
    if (!open) return;
    loadDiag();
    const timer = setInterval(loadDiag, DIAG_EVERY_MS);
    return () => clearInterval(timer);
  }, [open, loadDiag]);

  const clear = () => {
    api.clearAudit().then(refresh, () => {});
  };
  const remove = useCallback(
    (id: string) => {
      api.deleteAuditEntry(id).then(refresh, () => {});
    },
    [refresh],
  );
  const openEntry = useCallback((e: AuditEntry) => setShown(e), []);

  const rows = useMemo(() => filterEntries(entries, filter), [entries, filter]);
  const crashes = diag?.crashes?.length ?? 0;

  return (
    <div className="flex h-full flex-col gap-4 overflow-hidden p-6" data-view="audit">
      <div className="flex items-start justify-between gap-4">
        <div className="min-w-0">
          <h1 className="text-lg font-semibold text-neutral-900 dark:text-neutral-50">{t("audit.title")}</h1>
          <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("audit.subtitle")}</p>
        </div>
        <div className="flex shrink-0 gap-2">
          <button type="button" className="pill-outline pill-hover" onClick={clear}>
            <BinIcon size={14} />
            {t("audit.clear")}
          </button>
          <button type="button" className="pill-outline pill-hover" onClick={refresh}>
            <RefreshIcon size={14} />
            {t("common.refresh")}
          </button>
        </div>
      </div>

      <input
        className="field shrink-0"
        value={filter}
        placeholder={t("audit.filterPlaceholder")}
        aria-label={t("audit.filterPlaceholder")}
        onChange={(e) => setFilter(e.target.value)}
      />

      <section className="card shrink-0 py-3" data-testid="diag-card">
        <button type="button" className="flex w-full items-center gap-2 text-left" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          <span className={`inline-block text-xs text-neutral-600 transition-transform dark:text-neutral-400 ${open ? "rotate-90" : ""}`}>▶</span>
          <span className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{t("diag.title")}</span>
          {diag && (
            <span className="ml-auto text-xs text-neutral-600 dark:text-neutral-400" data-testid="diag-summary">
              {`${diag.version ?? ""} · ${diag.platform ?? ""}`}
              {crashes > 0 && <span className="ml-2 text-red-700 dark:text-red-400">{`${crashes} ${t("diag.crashBadge")}`}</span>}
            </span>
          )}
        </button>
        {open && (diag ? <DiagBody d={diag} /> : <div className="mt-3 text-xs text-neutral-600 dark:text-neutral-400">{t("diag.loading")}</div>)}
      </section>

      <section className="card min-h-0 flex-1 overflow-auto p-0" data-testid="audit-table">
        {rows.length === 0 ? (
          <div className="flex h-full min-h-40 flex-col items-center justify-center gap-2 text-sm text-neutral-600 dark:text-neutral-400">
            <BookmarkIcon size={28} />
            {t("audit.empty")}
          </div>
        ) : (
          <table className="w-full text-left text-sm text-neutral-800 dark:text-neutral-100">
            <thead>
              <tr className="text-xs text-neutral-600 dark:text-neutral-400">
                {(["audit.time", "audit.actor", "audit.action", "audit.target", "audit.detail", "audit.result"] as const).map((k) => (
                  <th key={k} className="sticky top-0 z-10 bg-neutral-100 px-3 py-2 font-medium dark:bg-neutral-900">
                    {t(k)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.map((e) => (
                <Row key={e.id} e={e} onOpen={openEntry} onDelete={remove} />
              ))}
            </tbody>
          </table>
        )}
      </section>

      {shown && <DetailDialog e={shown} onClose={() => setShown(null)} />}
    </div>
  );
}
