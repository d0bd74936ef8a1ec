// The toolbar under an image or a diagram, and the zoom viewer they open.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api, errorText } from "../api";
import { t, useLang } from "../i18n";
import { useDialogFocus } from "../theme/dialog";

const isRealFile = (path?: string) => !!path && !path.startsWith("data:");

/** Zoom, save and show-in-folder links; `source` is a file path or a data URL. */
export function MediaToolbar({ source, path, fileName, onZoom }: { source: string; path?: string; fileName: string; onZoom: () => void }) {
  useLang();
  const [status, setStatus] = useState("");
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      const saved = (await api.saveFileAs(isRealFile(path) ? path : source, fileName)) as string | null;
      if (saved) setStatus(`${t("chat.savedTo")}${saved}`);
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const link = "text-xs text-neutral-500 hover:text-neutral-900 disabled:opacity-40 dark:text-neutral-400 dark:hover:text-neutral-100";
  return (
    <div className="flex items-center justify-end gap-3" data-media-toolbar>
      {status && <span className="mr-auto min-w-0 truncate text-xs text-emerald-700 dark:text-emerald-400" title={status} data-status>{status}</span>}
      <button type="button" className={link} onClick={onZoom}>{t("chat.zoom")}</button>
      <button type="button" className={link} disabled={saving || !source} onClick={() => void save()}>
        {saving ? "…" : t("chat.saveAs")}
      </button>
      {isRealFile(path) && (
        <button type="button" className={link} onClick={() => api.openPath(path, true).catch(() => {})}>{t("chat.openLocation")}</button>
      )}
    </div>
  );
}

export const ZOOM_STEP = 1.15;
export const clampScale = (s: number) => Math.min(10, Math.max(0.2, s));

/** A full-window view of an image or an SVG: wheel zoom, drag to pan, double click to reset. */
export function ZoomViewer({ image, svg, dark, onClose }: { image?: string; svg?: string; dark?: boolean; onClose: () => void }) {
  const [scale, setScale] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, onClose);
  // Only a click pressed and released on the backdrop itself closes: one on the picture (or a
  // pan that ends beside it) does not.
  const pressedBackdrop = useRef(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const reset = () => {
    setScale(1);
    setOffset({ x: 0, y: 0 });
  };
  return createPortal(
    <div ref={box} tabIndex={-1} role="dialog" aria-modal="true" aria-label={t("chat.zoom")}
      className="fixed inset-0 z-[9999] flex items-center justify-center overflow-hidden bg-black/75 select-none" data-zoom-viewer
      onWheel={(e) => setScale((s) => clampScale(e.deltaY < 0 ? s * ZOOM_STEP : s / ZOOM_STEP))}
      onMouseDown={(e) => {
        pressedBackdrop.current = e.target === e.currentTarget;
        drag.current = { x: e.clientX, y: e.clientY, ox: offset.x, oy: offset.y };
      }}
      onMouseMove={(e) => {
        const d = drag.current;
        if (d) setOffset({ x: d.ox + e.clientX - d.x, y: d.oy + e.clientY - d.y });
      }}
      onMouseUp={() => (drag.current = null)}
      onMouseLeave={() => (drag.current = null)}
      onDoubleClick={reset}
      onClick={(e) => {
        const onBackdrop = e.target === e.currentTarget && pressedBackdrop.current;
        pressedBackdrop.current = false;
        if (onBackdrop && !drag.current && Math.abs(offset.x) + Math.abs(offset.y) < 6) onClose();
      }}>
      <div style={{ transform: `translate(${offset.x}px, ${offset.y}px) scale(${scale})` }} data-zoom-content>
        {image ? (
          <img src={image} alt="tool output" draggable={false} className="max-h-[80vh] max-w-[80vw]" />
        ) : (
          <div className={`max-h-[80vh] max-w-[80vw] rounded-xl p-4 ${dark ? "bg-neutral-900" : "bg-white"}`}
            dangerouslySetInnerHTML={{ __html: svg ?? "" }} />
        )}
      </div>
      <button type="button" className="absolute top-4 right-4 flex size-9 items-center justify-center rounded-full bg-white/15 text-lg text-white hover:bg-white/25 focus-visible:outline-white"
        title="关闭 (Esc)" onClick={onClose} onMouseDown={(e) => e.stopPropagation()}>×</button>
      <div className="pointer-events-none absolute bottom-4 rounded-full bg-black/50 px-3 py-1 text-xs text-white" data-zoom-caption>
        {Math.round(scale * 100)}% · 滚轮缩放 · 拖拽平移 · 双击复位 · 点空白关闭
      </div>
    </div>,
    document.body,
  );
}
