// The title bar: a drag region with the status dot, the version, the update badge, the chat
// figures, the memory read-out and (where the system draws none) the window buttons.
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";

import { appVersion, appWindow, invoke, useBackendEvent } from "../api";
import { t, useLang } from "../i18n";
import { CloseIcon, MaximizeIcon, MinimizeIcon } from "../theme/icons";
import { DASH_EVENT, INITIAL_DASH, dashFrom, type Dash } from "./dash";
import { formatTokens } from "./format";
import { KEEPER_DELAY_MS, keepWindowOnScreen } from "./keeper";
import { applyNow, badgeAfterState, badgeTooltip, startUpdateSchedule, storageDeps, type Badge } from "./updates";

export const MEM_POLL_MS = 3000;

export function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && (navigator.platform ?? "").toUpperCase().includes("MAC");
}

function Dot() {
  return <span className="mx-1.5 text-neutral-300 dark:text-neutral-600">·</span>;
}

function UpdateBadge({ badge }: { badge: Badge }) {
  const click = () => {
    if (badge.downloaded) void applyNow();
    else invoke("open_external", { url: badge.url }).catch(() => {});
  };
  return (
    <button
      type="button"
      data-testid="update-badge"
      title={badgeTooltip(badge)}
      onClick={click}
      className="ml-2 rounded-full bg-emerald-500 px-2 py-px text-[10px] font-medium text-white hover:bg-emerald-600"
    >
      {t(badge.downloaded ? "title.updateApply" : "title.updateAvailable")} v{badge.latest}
    </button>
  );
}

function WindowButton({ label, onClick, children, danger }: { label: string; onClick: () => void; children: ReactNode; danger?: boolean }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className={`flex h-5 w-5 items-center justify-center rounded-full text-neutral-500 transition-colors dark:text-neutral-400 ${
        danger ? "hover:bg-red-500 hover:text-white" : "hover:bg-neutral-200 dark:hover:bg-neutral-700"
      }`}
    >
      {children}
    </button>
  );
}

export function TitleBar() {
  useLang();
  const [version, setVersion] = useState("");
  const [dash, setDash] = useState<Dash>(INITIAL_DASH);
  const [memMb, setMemMb] = useState<number | null>(null);
  const [badge, setBadge] = useState<Badge | null>(null);
  const mac = isMacPlatform();

  useEffect(() => {
    let live = true;
    appVersion().then((v) => live && setVersion(String(v)), () => {});
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const on = (e: Event) => setDash(dashFrom((e as CustomEvent).detail));
    window.addEventListener(DASH_EVENT, on);
    return () => window.removeEventListener(DASH_EVENT, on);
  }, []);

  // Memory every 3 s; an answer that arrives after the bar went is dropped.
  useEffect(() => {
    let live = true;
    const read = () =>
      invoke<number>("mem_usage", {}).then(
        (bytes) => {
          if (live && typeof bytes === "number") setMemMb(Math.round(bytes / 1048576));
        },
        () => {},
      );
    read();
    const timer = setInterval(read, MEM_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  // The window keeper: once now, then 140 ms after the last of a burst of moves.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    void keepWindowOnScreen(appWindow);
    const pending = appWindow.onMoved(() => {
      if (!live) return;
      clearTimeout(timer);
      timer = setTimeout(() => void keepWindowOnScreen(appWindow), KEEPER_DELAY_MS);
    });
    pending.catch(() => {});
    return () => {
      live = false;
      clearTimeout(timer);
      pending.then((stop) => stop(), () => {});
    };
  }, []);

  useEffect(() => {
    let live = true;
    const stop = startUpdateSchedule(storageDeps((b) => live && setBadge(b)));
    return () => {
      live = false;
      stop();
    };
  }, []);
  useBackendEvent("update-state", (payload) => setBadge((prev) => badgeAfterState(prev, payload)));

  const drag = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || (e.target as HTMLElement).closest("button")) return;
    invoke("window:start_dragging", {}).catch(() => {});
  };
  const toggleMax = (e: MouseEvent) => {
    if ((e.target as HTMLElement).closest("button")) return;
    appWindow.toggleMaximize().catch(() => {});
  };

  const cache = dash.showCache ? (
    <>
      <Dot />
      <span data-testid="dash-cache">
        {dash.cacheKnown ? `${t("chat.cacheHit")} ${Math.round((dash.cacheHitRate ?? 0) * 100)}%` : t("chat.cacheUnknown")}
      </span>
    </>
  ) : null;

  return (
    <header
      data-testid="title-bar"
      onMouseDown={drag}
      onDoubleClick={toggleMax}
      className="flex h-7 shrink-0 select-none items-center gap-0 border-b border-neutral-200 px-3 text-[11px] text-neutral-500 dark:border-neutral-800 dark:text-neutral-400"
      style={mac ? { paddingLeft: 76 } : undefined}
    >
      <span
        data-testid="status-dot"
        className={`mr-2 inline-block h-2 w-2 rounded-full ${dash.running ? "animate-pulse bg-amber-500" : "bg-emerald-500"}`}
      />
      {version && <span data-testid="title-version" className="font-medium text-neutral-700 dark:text-neutral-200">v{version}</span>}
      {badge && <UpdateBadge badge={badge} />}
      <Dot />
      <span data-testid="dash-sessions">
        {dash.sessions} {t("chat.unitSessions")}
      </span>
      <Dot />
      <span data-testid="dash-tokens">
        {formatTokens(dash.tokens)} / {dash.limitK}K tok
      </span>
      {cache}
      {memMb !== null && (
        <>
          <Dot />
          <span data-testid="dash-mem">{memMb} MB</span>
        </>
      )}
      <div className="flex-1" />
      {!mac && (
        <div className="flex items-center gap-1.5">
          <WindowButton label={t("title.minimize")} onClick={() => appWindow.minimize().catch(() => {})}>
            <MinimizeIcon size={12} />
          </WindowButton>
          <WindowButton label={t("title.maximize")} onClick={() => appWindow.toggleMaximize().catch(() => {})}>
            <MaximizeIcon size={11} />
          </WindowButton>
          <WindowButton label={t("common.close")} danger onClick={() => appWindow.close().catch(() => {})}>
            <CloseIcon size={12} />
          </WindowButton>
        </div>
      )}
    </header>
  );
}
