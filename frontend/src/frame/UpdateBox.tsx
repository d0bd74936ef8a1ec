// The about dialog's update box: check, download with its progress, apply.
import { invoke, useBackendEvent } from "../api";
import { t, useLang } from "../i18n";
import { DownloadIcon, RefreshIcon } from "../theme/icons";
import { formatSize, percentOf } from "./format";
import { applyNow, checkNow, downloadNow, onBoxStateEvent, onProgressEvent, useUpdateBox, type Progress } from "./updates";

function ProgressView({ progress }: { progress: Progress }) {
  const pct = percentOf(progress.downloaded, progress.total);
  return (
    <div data-testid="update-progress" className="mt-3">
      <div className="flex items-center justify-between text-xs text-neutral-600 dark:text-neutral-300">
        <span>{t("app.downloading")}…</span>
        <span data-testid="update-rate" className="font-mono">
          {pct !== null && `${pct}% · `}
          {formatSize(progress.speed)}/s
        </span>
      </div>
      <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-neutral-200 dark:bg-neutral-800">
        <div
          data-testid="update-bar"
          className={`h-full rounded-full accent-solid ${pct === null ? "animate-pulse" : "transition-all duration-300"}`}
          style={{ width: `${pct ?? 100}%` }}
        />
      </div>
      <div data-testid="update-sizes" className="mt-1 font-mono text-[11px] text-neutral-600 dark:text-neutral-400">
        {formatSize(progress.downloaded)}
        {progress.total > 0 && ` / ${formatSize(progress.total)}`}
      </div>
    </div>
  );
}

// Mounted only while the dialog is open, so the two subscriptions live exactly that long.
export function UpdateBox() {
  useLang();
  const { result, checking, error, progress } = useUpdateBox();
  useBackendEvent("update-progress", onProgressEvent);
  useBackendEvent("update-state", onBoxStateEvent);
  const busy = checking || progress !== null;
  return (
    <section data-testid="update-box" className="mt-5 rounded-2xl border border-neutral-200 p-4 text-left dark:border-neutral-800">
      <div className="flex items-center justify-between gap-3">
        <h3 className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{t("app.update")}</h3>
        <button type="button" className="pill-outline pill-hover !px-3 !py-1 text-xs" disabled={busy} onClick={() => void checkNow()}>
          <span className={checking ? "flex animate-spin" : "flex"}>
            <RefreshIcon size={13} />
          </span>
          {t(checking ? "app.checking" : "app.checkUpdate")}
        </button>
      </div>
      {error && (
        <p data-testid="update-error" className="mt-2 text-xs text-red-700 dark:text-red-400">
          {error}
        </p>
      )}
      {!result && !error && !checking && <p className="mt-2 text-xs text-neutral-600 dark:text-neutral-400">{t("app.checkHint")}</p>}
      {result && (
        <div className="mt-2 text-xs text-neutral-700 dark:text-neutral-200">
          {result.has_update ? (
            <div className="flex items-center gap-2">
              <span>{t("app.newVersion")}</span>
              <span className="chip">v{result.latest}</span>
            </div>
          ) : (
            <span>{t("app.upToDate")}</span>
          )}
          {result.has_update && result.notes && (
            <div className="mt-2 rounded-xl bg-neutral-100 p-2 dark:bg-neutral-900">
              <div className="font-medium">{t("app.notes")}</div>
              <div className="mt-1 max-h-24 overflow-hidden whitespace-pre-wrap text-neutral-600 dark:text-neutral-400">{result.notes}</div>
            </div>
          )}
          {result.has_update && !result.downloaded && !progress && (
            <div className="mt-3 flex items-center gap-3">
              <button type="button" className="pill pill-hover !py-1 text-xs" onClick={() => void downloadNow()}>
                <DownloadIcon size={13} />
                {t("app.downloadUpdate")}
              </button>
              {result.url && (
                <button type="button" className="text-xs underline" onClick={() => invoke("open_external", { url: result.url }).catch(() => {})}>
                  {t("app.releasesOpen")}
                </button>
              )}
            </div>
          )}
          {result.downloaded && (
            <button type="button" className="pill pill-hover mt-3 !py-1 text-xs" onClick={() => void applyNow()}>
              {t("title.updateApply")}
            </button>
          )}
        </div>
      )}
      {progress && <ProgressView progress={progress} />}
    </section>
  );
}
