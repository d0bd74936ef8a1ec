// The strip that says the remote service moved to another port.
import { t, useLang } from "../i18n";

export interface PortSwitch {
  from: unknown;
  to: string;
}

// A "remote-port-switched" payload as the notice shows it, or null when it lacks from or to.
export function noticeFromEvent(payload: unknown): PortSwitch | null {
  const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  if (p.from == null || p.to == null) return null;
  const addr = typeof p.addr === "string" && p.addr ? p.addr : `:${String(p.to)}`;
  return { from: p.from, to: addr };
}

export function PortNotice({ notice, onClose }: { notice: PortSwitch; onClose: () => void }) {
  useLang();
  return (
    <div data-testid="port-notice" className="flex shrink-0 items-center gap-2 bg-neutral-900 px-3 py-1 text-xs text-neutral-100">
      <span className="flex-1">
        {t("remote.portSwitched")}
        <span className="font-mono font-bold">{notice.to}</span>
      </span>
      <button type="button" title={t("common.close")} aria-label={t("common.close")} onClick={onClose} className="px-1 text-neutral-300 hover:text-white focus-visible:outline-white">
        ✕
      </button>
    </div>
  );
}
