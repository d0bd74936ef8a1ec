// The about dialog: product, version, the update box, the companion app and the project links.
import { useEffect, useRef, useState } from "react";

import { invoke } from "../api";
import { t, useLang } from "../i18n";
import { useBackdropClose, useDialogFocus } from "../theme/dialog";
import { CodeIcon } from "../theme/icons";
import { LINKS } from "./links";
import { Logo } from "./Logo";
import { UpdateBox } from "./UpdateBox";

// The repository button reads as its address without the scheme, the same in both languages.
export const repositoryLabel = (url: string) => url.replace(/^[a-z]+:\/\//i, "").replace(/\/+$/, "");

const open = (url: string) => invoke("open_external", { url }).catch(() => {});

// The QR code's SVG, kept for the page's life once fetched.
let qrSvg = "";

export function AboutDialog({ version, onClose }: { version: string; onClose: () => void }) {
  useLang();
  const [qr, setQr] = useState(qrSvg);
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onClose);
  const backdrop = useBackdropClose(onClose);
  useEffect(() => {
    if (qrSvg || !LINKS.companion) return;
    let live = true;
    invoke<string>("qr_svg_url", { url: LINKS.companion }).then(
      (svg) => {
        if (typeof svg !== "string" || !svg) return;
        qrSvg = svg;
        if (live) setQr(svg);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div
      data-testid="about-overlay"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"
      {...backdrop}
    >
      <div ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-label={t("app.about")} data-testid="about" className="card anim-rise max-h-[calc(100vh-32px)] w-full max-w-lg overflow-y-auto text-center">
        <div className="flex justify-center">
          <Logo />
        </div>
        <div className="mt-3 flex items-center justify-center gap-2">
          <h2 className="text-xl font-semibold text-neutral-900 dark:text-white">QAV</h2>
          {version && <span className="chip">v{version}</span>}
        </div>
        <p className="mt-1 text-sm font-medium text-neutral-700 dark:text-neutral-200">{t("app.tagline")}</p>
        <p className="mt-2 text-xs leading-relaxed text-neutral-600 dark:text-neutral-400">{t("app.aboutDesc")}</p>
        <UpdateBox />
        {LINKS.companion && (
          <section data-testid="about-companion" className="mt-4 flex items-center gap-4 rounded-2xl border border-neutral-200 p-4 text-left dark:border-neutral-800">
            <div className="flex h-24 w-24 shrink-0 items-center justify-center rounded-xl bg-white p-1">
              {qr ? (
                <img alt="" className="h-full w-full" src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(qr)}`} />
              ) : (
                <span className="text-neutral-600 dark:text-neutral-400">…</span>
              )}
            </div>
            <div className="min-w-0">
              <div className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{t("app.android")}</div>
              <div className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("app.androidQr")}</div>
              <button type="button" className="mt-2 text-xs underline" onClick={() => void open(LINKS.companion)}>
                {t("app.androidOpen")} ↗
              </button>
            </div>
          </section>
        )}
        <div className="mt-5 flex flex-wrap items-center justify-end gap-2">
          {LINKS.community && (
            <button type="button" className="pill-outline pill-hover !py-1 text-xs" onClick={() => void open(LINKS.community)}>
              {t("app.qqGroup")}
            </button>
          )}
          {LINKS.repository && (
            <button type="button" className="pill-outline pill-hover !py-1 text-xs" onClick={() => void open(LINKS.repository)}>
              <CodeIcon size={14} />
              {repositoryLabel(LINKS.repository)}
            </button>
          )}
          <button type="button" className="pill !py-1 text-xs" onClick={onClose}>
            {t("common.ok")}
          </button>
        </div>
      </div>
    </div>
  );
}
