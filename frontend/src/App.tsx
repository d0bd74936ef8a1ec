// The application frame: title bar, rail and the eight views (all mounted, one shown), the port
// notice and the about dialog, plus what belongs to no single view: telling the backend the page
// is up, the overview, the quit shortcut and the context menu.
import { useCallback, useEffect, useState } from "react";

import { api, appVersion, invoke, useBackendEvent } from "./api";
import { AboutDialog } from "./frame/AboutDialog";
import { noticeFromEvent, PortNotice, type PortSwitch } from "./frame/PortNotice";
import { Rail } from "./frame/Rail";
import { TitleBar } from "./frame/TitleBar";
import { onApplyFailure } from "./frame/updates";
import { VIEW_KEYS, viewComponent, type Overview, type ViewKey } from "./frame/views";

export const SIDEBAR_KEY = "qav.chatSidebar";

function readSidebar(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_KEY) !== "0";
  } catch {
    return true;
  }
}

// Command/Control + Q quits; the webview's context menu shows only where text is edited.
export function isQuitKey(e: KeyboardEvent): boolean {
  return (e.metaKey || e.ctrlKey) && (e.key === "q" || e.key === "Q");
}
export function allowsContextMenu(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  return !!el.closest("input, textarea") || el.isContentEditable === true;
}

let mountedSent = false;

// `viewFor` stands in for the view table (the gallery draws the frame with empty views).
export function App({ viewFor = viewComponent }: { viewFor?: typeof viewComponent } = {}) {
  const [view, setView] = useState<ViewKey>("chat");
  const [overview, setOverview] = useState<Overview>(null);
  const [sidebarOpen, setSidebarOpen] = useState(readSidebar);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [version, setVersion] = useState("");
  const [notice, setNotice] = useState<PortSwitch | null>(null);

  const refreshOverview = useCallback(() => {
    api.overview().then((o: unknown) => setOverview(o as Overview), () => {});
  }, []);
  useEffect(refreshOverview, [view, refreshOverview]);

  useEffect(() => {
    let live = true;
    if (!mountedSent) {
      mountedSent = true;
      invoke("ui_mounted", {}).catch(() => {});
    }
    appVersion().then((v) => live && setVersion(String(v)), () => {});
    invoke<Record<string, unknown>>("get_remote_status", {}).then(
      (s) => {
        if (live && s && s.switched_from != null) setNotice({ from: s.switched_from, to: String(s.addr ?? "") });
      },
      () => {},
    );
    onApplyFailure(() => setAboutOpen(true));
    const onKey = (e: KeyboardEvent) => {
      if (!isQuitKey(e)) return;
      e.preventDefault();
      api.quitApp().catch(() => {});
    };
    const onMenu = (e: MouseEvent) => {
      if (!allowsContextMenu(e.target)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("contextmenu", onMenu, { capture: true });
    return () => {
      live = false;
      onApplyFailure(null);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("contextmenu", onMenu, { capture: true });
    };
  }, []);

  useBackendEvent("remote-port-switched", (payload) => {
    const next = noticeFromEvent(payload);
    if (next) setNotice(next);
  });

  const toggleSidebar = useCallback(() => {
    setSidebarOpen((open) => {
      try {
        localStorage.setItem(SIDEBAR_KEY, open ? "0" : "1");
      } catch {
        /* kept for this page only */
      }
      return !open;
    });
  }, []);

  return (
    <div data-testid="frame" className="flex h-full flex-col text-neutral-900 dark:text-neutral-100">
      <TitleBar />
      {notice && <PortNotice notice={notice} onClose={() => setNotice(null)} />}
      <div className="flex min-h-0 flex-1">
        <Rail view={view} onView={setView} sidebarOpen={sidebarOpen} onToggleSidebar={toggleSidebar} onAbout={() => setAboutOpen(true)} />
        <main className="relative min-w-0 flex-1">
          {VIEW_KEYS.map((key) => {
            const View = viewFor(key);
            const shown = key === view;
            return (
              <section
                key={key}
                data-frame-view={key}
                hidden={!shown}
                className={`absolute inset-0 ${key === "chat" ? "overflow-hidden p-2" : "overflow-y-auto p-6"}`}
              >
                {View ? (
                  <View visible={shown} onStats={refreshOverview} overview={overview} sidebarOpen={sidebarOpen} onToggleSidebar={toggleSidebar} />
                ) : (
                  <div className="card h-full" data-testid="empty-view" />
                )}
              </section>
            );
          })}
        </main>
      </div>
      {aboutOpen && <AboutDialog version={version} onClose={() => setAboutOpen(false)} />}
    </div>
  );
}
