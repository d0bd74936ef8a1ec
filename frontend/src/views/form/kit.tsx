// The small form kit of the settings views: cards with a title and a saved tick, rows of a label
// and a control, number fields that keep the typed text and report the held value, the sliding
// toggle, and the timers every settings card shares (the 1500 ms tick, the 300 ms save).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../api";
import { t } from "../../i18n";
import { CheckIcon } from "../../theme/icons";

export const TICK_MS = 1500;
export const SAVE_DELAY_MS = 300;

// A flag that is on for 1500 ms after each `flash()`; a new flash restarts the time.
export function useTick(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = useCallback(() => {
    clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), TICK_MS);
  }, []);
  return [on, flash];
}

// One pending call at a time: `schedule` replaces the pending one and runs it `ms` after the
// last call; `cancel` drops it.
export function useDebounce(ms = SAVE_DELAY_MS) {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const cancel = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = undefined;
  }, []);
  const schedule = useCallback(
    (fn: () => void) => {
      clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = undefined;
        fn();
      }, ms);
    },
    [ms],
  );
  return { schedule, cancel };
}

// A setting saved on each change (a switch, a choice, a number): the control shows the change at
// once; a refusal puts back the value last stored (loaded, or saved since) and keeps its text for
// the card. Only the newest change's answer moves the control back: an older one's refusal is
// followed by the newer change, which carries every value of the card.
export function useStoredValue<T>(initial: T) {
  const [shown, setShown] = useState(initial);
  const [error, setError] = useState("");
  const stored = useRef(initial);
  const newest = useRef(0);
  // The value as loaded.
  const take = useCallback((v: T) => {
    stored.current = v;
    setShown(v);
  }, []);
  // Shows `v` and stores it with `send`; answers whether it was stored.
  const save = useCallback((v: T, send: (v: T) => Promise<unknown>, show = true): Promise<boolean> => {
    const n = ++newest.current;
    if (show) setShown(v);
    setError("");
    return send(v).then(
      () => {
        stored.current = v;
        return true;
      },
      (e: unknown) => {
        setError(errorText(e));
        if (n === newest.current) setShown(stored.current);
        return false;
      },
    );
  }, []);
  return { shown, setShown, error, setError, take, save };
}

// How a card's load ended: a card whose settings never arrived stays disabled (a change would
// otherwise store the shown defaults over the user's own settings).
export type LoadState = "loading" | "ok" | "failed";

export function Saved({ on, text }: { on: boolean; text?: string }) {
  if (!on) return null;
  return (
    <span className="inline-flex items-center gap-1 text-xs text-emerald-700 dark:text-emerald-400" data-saved>
      <CheckIcon size={14} />
      {text ?? t("common.saved")}
    </span>
  );
}

export function Card({
  title,
  desc,
  aside,
  load,
  onRetry,
  children,
  testId,
  error,
}: {
  title: ReactNode;
  desc?: ReactNode;
  aside?: ReactNode;
  load?: LoadState;
  onRetry?: () => void;
  children?: ReactNode;
  testId?: string;
  // Why the card's last change was not stored.
  error?: string;
}) {
  const blocked = load !== undefined && load !== "ok";
  return (
    <section className="card" data-testid={testId} data-load={load}>
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{title}</h2>
        <div className="flex items-center gap-2">
          {aside}
          {load === "failed" && onRetry && (
            <button type="button" className="pill-outline pill-hover px-3 py-1 text-xs" onClick={onRetry}>
              {t("common.refresh")}
            </button>
          )}
        </div>
      </div>
      {desc && <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{desc}</p>}
      {children && (
        <fieldset disabled={blocked} className={`mt-4 min-w-0 ${blocked ? "opacity-50" : ""}`}>
          {children}
        </fieldset>
      )}
      <ErrorLine text={error ?? ""} testId={testId ? `${testId}-error` : undefined} />
    </section>
  );
}

// Why a change was not stored, in red under what it concerns.
export const ErrorLine = ({ text, testId }: { text: string; testId?: string }) =>
  text ? (
    <p className="mt-2 text-xs text-red-700 dark:text-red-400" data-testid={testId}>
      {text}
    </p>
  ) : null;

export function Row({ title, desc, children }: { title: ReactNode; desc?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 py-2">
      <div className="min-w-0">
        <div className="text-sm text-neutral-800 dark:text-neutral-100">{title}</div>
        {desc && <div className="mt-0.5 text-xs text-neutral-600 dark:text-neutral-400">{desc}</div>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

// A whole-number field: it keeps what is typed, reports the value read by `read` at every
// keystroke, and shows that value once it loses the focus. It stays a text field (any text is read,
// none refused), which may carry no range attributes: `read` holds the bounds.
export function NumberField({
  value,
  read,
  onValue,
  label,
  className = "",
  testId,
}: {
  value: number;
  read: (text: string) => number;
  onValue: (n: number) => void;
  label: string;
  className?: string;
  testId?: string;
}) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      type="text"
      inputMode="numeric"
      aria-label={label}
      data-testid={testId}
      className={`field font-mono ${className}`}
      value={text ?? String(value)}
      onChange={(e) => {
        setText(e.target.value);
        onValue(read(e.target.value));
      }}
      onBlur={() => setText(null)}
    />
  );
}

// The sliding toggle of the remote view: 56 × 28 px, knob right and track in the accent while on.
export function Toggle({ on, onChange, label, disabled }: { on: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-7 w-14 shrink-0 cursor-pointer rounded-full transition disabled:cursor-not-allowed disabled:opacity-50 ${
        on ? "accent-solid" : "bg-neutral-300 dark:bg-neutral-700"
      }`}
    >
      <span className={`absolute top-1 size-5 rounded-full bg-white shadow transition-all ${on ? "left-8" : "left-1"}`} />
    </button>
  );
}

// A monospaced text box with its buttons under it and the tick beside them.
export function TextBox({
  value,
  onChange,
  placeholder,
  minHeight,
  label,
  disabled,
  children,
}: {
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  minHeight: number;
  label: string;
  disabled?: boolean;
  children?: ReactNode;
}) {
  return (
    <div>
      <textarea
        aria-label={label}
        className="field w-full resize-y rounded-2xl font-mono text-xs"
        style={{ minHeight }}
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value)}
      />
      {children && <div className="mt-2 flex items-center justify-end gap-2">{children}</div>}
    </div>
  );
}

export function Pill({ on, onClick, children, title, small }: { on: boolean; onClick: () => void; children: ReactNode; title?: string; small?: boolean }) {
  return (
    <button
      type="button"
      title={title}
      aria-pressed={on}
      onClick={onClick}
      className={`${on ? "pill" : "pill-outline pill-hover"} ${small ? "px-2.5 py-0.5 text-xs" : "px-3 py-1 text-sm"}`}
    >
      {children}
    </button>
  );
}
