// The round play/pause switch every view uses: on = accent with a pause sign, off = grey with
// a play sign. It only reports the wanted state; its owner decides what happens.
export interface SwitchProps {
  on: boolean;
  onChange: (next: boolean) => void;
  size?: "md" | "sm";
  disabled?: boolean;
  title?: string;
  label?: string;
  className?: string;
}

export function Switch({ on, onChange, size = "md", disabled = false, title, label, className = "" }: SwitchProps) {
  const md = size === "md";
  const icon = md ? 15 : 12;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label ?? title}
      title={title}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={[
        "inline-flex shrink-0 items-center justify-center rounded-full border transition",
        md ? "size-9" : "size-7",
        on
          ? "accent-solid"
          : "border-neutral-200 bg-neutral-200 text-neutral-500 dark:border-neutral-700 dark:bg-neutral-800 dark:text-neutral-400",
        disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer",
        className,
      ].join(" ")}
    >
      <svg width={icon} height={icon} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
        {on ? (
          <>
            <rect x="6" y="4.5" width="4" height="15" rx="1.2" />
            <rect x="14" y="4.5" width="4" height="15" rx="1.2" />
          </>
        ) : (
          <path d="M8 4.8v14.4a1 1 0 0 0 1.5.86l11.2-7.2a1 1 0 0 0 0-1.72L9.5 3.94A1 1 0 0 0 8 4.8z" />
        )}
      </svg>
    </button>
  );
}
